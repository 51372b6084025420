"""A device of the same user as two of our client's devices, in the key request
interoperability test: nio (with python3-olm) verifies its user's other devices, gets back from
our device a room key it never received (sent before it logged in), and answers our later
device's request for a key that device lacks.

Usage: nio_key_request_peer.py URL USER_ID PASSWORD ROOM_ID STORE_DIR
Prints "NIO OK" and exits 0 when both keys crossed; exits 1 with the reason otherwise."""

import asyncio
import sys
import time

from nio import AsyncClient, AsyncClientConfig, MegolmEvent
from nio.exceptions import EncryptionError


def fail(reason):
    print("NIO FAILED: " + reason, flush=True)
    sys.exit(1)


async def run(url, user_id, password, room_id, store_dir):
    config = AsyncClientConfig(encryption_enabled=True, store_sync_tokens=False)
    client = AsyncClient(url, user_id, store_path=store_dir, config=config)
    response = await client.login(password, device_name="nio key request peer")
    if not client.access_token:
        fail("login: %r" % response)
    seen = []

    def own_devices():
        return [d for d in client.device_store.active_user_devices(user_id) if d.id != client.device_id]

    async def keys_round():
        if client.should_upload_keys:
            await client.keys_upload()
        if client.should_query_keys:
            await client.keys_query()
        for device in own_devices():
            if not device.verified:
                client.verify_device(device)
        if client.should_claim_keys:
            await client.keys_claim(client.get_users_for_key_claiming())
        await client.send_to_device_messages()

    async def sync_until(predicate, what, seconds=90):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            response = await client.sync(timeout=300)
            if response.__class__.__name__ != "SyncResponse":
                fail("sync: %r" % response)
            joined = response.rooms.join.get(room_id)
            if joined:
                seen.extend(joined.timeline.events)
            await keys_round()
            found = predicate()
            if found:
                return found
        fail("timed out waiting for " + what)

    def text(body):
        for e in seen:
            if getattr(e, "body", None) == body:
                return e
        return None

    async def send(body):
        response = await client.room_send(room_id, "m.room.message", {"msgtype": "m.text", "body": body},
                                          ignore_unverified_devices=True)
        if not getattr(response, "event_id", None):
            fail("send: %r" % response)

    await keys_round()
    missing = await sync_until(
        lambda: next((e for e in seen if isinstance(e, MegolmEvent)), None) if own_devices() else None,
        "the message sent before this device existed")
    await send("nio prêt")
    await sync_until(lambda: text("vérifié"), "our device's verification")

    # nio lost nothing it could keep: the key was never sent to it. It asks its own devices.
    await client.request_room_key(missing)

    def recovered():
        # Until the forwarded key has come, nio has no session for the message and says so by
        # raising: that is "not yet", not a failure.
        try:
            decrypted = client.decrypt_event(missing)
        except EncryptionError:
            return None
        return decrypted if getattr(decrypted, "body", None) == "avant nio" else None

    await sync_until(recovered, "the key forwarded by our device")

    # The reverse: our later device asks nio for the key of this message.
    await send("M2 de nio")
    await sync_until(lambda: len([d for d in own_devices() if d.verified]) >= 2, "our second device")
    await send("B vérifié")
    await sync_until(lambda: text("B a lu"), "our second device to read the forwarded key")
    await client.close()
    print("NIO OK", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        fail("usage: nio_key_request_peer.py URL USER_ID PASSWORD ROOM_ID STORE_DIR")
    asyncio.run(run(*sys.argv[1:]))
