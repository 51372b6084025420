"""An independent client against the devserver: two nio clients register with a token, share an
encrypted room, exchange messages that each decrypts, and see each other's device keys."""

import asyncio
import shutil
import sys

from nio import (AsyncClient, AsyncClientConfig, MegolmEvent, MessageDirection, RedactedEvent, RoomMessageText,
                 RoomMessagesResponse, RoomRedactResponse)

from devserver_process import DevServer, temp_folder


async def housekeeping(client):
    """What nio's sync loop does after each sync: key upload, key query, key claim."""
    if client.should_upload_keys:
        response = await client.keys_upload()
        assert response.__class__.__name__ == "KeysUploadResponse", response
    if client.should_query_keys:
        response = await client.keys_query()
        assert response.__class__.__name__ == "KeysQueryResponse", response
    if client.should_claim_keys:
        response = await client.keys_claim(client.get_users_for_key_claiming())
        assert response.__class__.__name__ == "KeysClaimResponse", response


async def sync_until(client, predicate, what, rounds=30):
    for _ in range(rounds):
        response = await client.sync(timeout=1000, full_state=False)
        assert response.__class__.__name__ == "SyncResponse", response
        await housekeeping(client)
        if predicate():
            return
    raise AssertionError("timed out waiting for " + what)


async def make_client(server, name, folder):
    server.register(name, name + "-password")
    config = AsyncClientConfig(store_sync_tokens=True, encryption_enabled=True)
    client = AsyncClient(server.url, "@%s:localhost" % name, store_path=folder, config=config)
    response = await client.login(name + "-password", device_name="nio " + name)
    assert client.access_token, response
    client.received = []
    client.undecrypted = []

    def on_message(room, event):
        client.received.append((room.room_id, event.sender, event.body))

    def on_megolm(room, event):
        client.undecrypted.append(event)

    client.add_event_callback(on_message, RoomMessageText)
    client.add_event_callback(on_megolm, MegolmEvent)
    return client


async def run(program):
    folders = [temp_folder(), temp_folder()]
    try:
        await exchange(program, folders)
    finally:
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


async def exchange(program, folders):
    with DevServer(program) as server:
        alice = await make_client(server, "alice", folders[0])
        bob = await make_client(server, "bob", folders[1])
        try:
            for client in (alice, bob):
                await client.sync(timeout=0)
                await housekeeping(client)
            created = await alice.room_create(
                name="Secret",
                invite=["@bob:localhost"],
                initial_state=[{"type": "m.room.encryption", "state_key": "",
                                "content": {"algorithm": "m.megolm.v1.aes-sha2"}}],
            )
            room_id = created.room_id
            await sync_until(bob, lambda: room_id in bob.invited_rooms, "bob's invitation")
            await bob.join(room_id)
            await sync_until(bob, lambda: room_id in bob.rooms and bob.rooms[room_id].encrypted, "bob in the room")
            await sync_until(alice, lambda: "@bob:localhost" in alice.rooms[room_id].users, "bob's join at alice")

            # Device keys: each sees the other's device after a key query.
            for client, other, other_client in ((alice, "@bob:localhost", bob), (bob, "@alice:localhost", alice)):
                await housekeeping(client)
                devices = client.device_store.active_user_devices(other)
                ids = [device.id for device in devices]
                assert other_client.device_id in ids, (other, ids)
                device = client.device_store[other][other_client.device_id]
                assert device.ed25519 == other_client.olm.account.identity_keys["ed25519"]

            await alice.room_send(room_id, "m.room.message", {"msgtype": "m.text", "body": "Bonjour Bob"},
                                  ignore_unverified_devices=True)
            await sync_until(bob, lambda: ("@alice:localhost", "Bonjour Bob") in
                             [(s, b) for r, s, b in bob.received if r == room_id], "bob decrypting")

            await bob.room_send(room_id, "m.room.message", {"msgtype": "m.text", "body": "Salut Alice"},
                                ignore_unverified_devices=True)
            await sync_until(alice, lambda: ("@bob:localhost", "Salut Alice") in
                             [(s, b) for r, s, b in alice.received if r == room_id], "alice decrypting")

            # The messages went through the server encrypted.
            status, history = server.request(
                "GET", "/_matrix/client/v3/rooms/%s/messages?dir=b&limit=20" % room_id, token=alice.access_token)
            assert status == 200, history
            types = [event["type"] for event in history["chunk"]]
            assert types.count("m.room.encrypted") == 2, types
            assert "m.room.message" not in types
            assert not alice.undecrypted and not bob.undecrypted

            # nio reads history pages (and decrypts them) and redactions as the server gives them.
            await bob.sync(timeout=0)
            page = await bob.room_messages(room_id, start=bob.next_batch, direction=MessageDirection.back, limit=20)
            assert isinstance(page, RoomMessagesResponse), page
            bodies = [event.body for event in page.chunk if isinstance(event, RoomMessageText)]
            assert bodies == ["Salut Alice", "Bonjour Bob"], bodies
            first = [event for event in page.chunk if isinstance(event, RoomMessageText)][-1]
            redacted = await alice.room_redact(room_id, first.event_id, reason="oups")
            assert isinstance(redacted, RoomRedactResponse), redacted
            page = await bob.room_messages(room_id, start=bob.next_batch, direction=MessageDirection.back, limit=20)
            assert any(isinstance(event, RedactedEvent) and event.event_id == first.event_id for event in page.chunk)
        finally:
            await alice.close()
            await bob.close()


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1]))
    print("nio end-to-end exchange: ok")
