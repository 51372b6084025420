"""The other user of the encryption interoperability test: an independent client (nio with
python3-olm) in an encrypted room with our client. It reads our Megolm messages and shares its
own, exchanges an encrypted attachment each way (hashes checked), and sends what our client must
refuse: a tampered attachment, a Megolm payload naming another room, a replayed message index,
and an Olm message for another recipient (beside an honest one). Last, it reads our message sent
after a third member left.

Usage: nio_e2ee_peer.py URL USER_ID PASSWORD ROOM_ID OUR_USER_ID OUR_DEVICE_ID LEAVER_ID STORE_DIR
Prints "NIO OK" and exits 0 when everything crossed; exits 1 with the reason otherwise."""

import asyncio
import io
import sys
import uuid

from nio import Api, RoomSendResponse, ToDeviceMessage
from nio.crypto import decrypt_attachment, encrypt_attachment

from nio_encrypted_peer import Peer, fail, login


async def run(url, user_id, password, room_id, ours, our_device, leaver, store_dir):
    client = await login(url, user_id, password, store_dir, "nio e2ee peer")
    peer = Peer(client, room_id)
    seen = peer.seen  # decrypted room events (nio's event objects)
    keys_round = peer.keys_round
    sync_until = peer.sync_until

    def from_us(body):
        for e in seen:
            if e.sender == ours and getattr(e, "body", None) == body and e.decrypted:
                return e
        return None

    await keys_round()
    await sync_until(lambda: room_id in client.invited_rooms, "the invitation")
    await client.join(room_id)
    await sync_until(lambda: room_id in client.rooms and client.rooms[room_id].encrypted, "the join")

    send = peer.send

    async def send_raw(content):
        method, path, data = Api.room_send(client.access_token, room_id, "m.room.encrypted", content, uuid.uuid4())
        response = await client._send(RoomSendResponse, method, path, data, (room_id,))
        if not getattr(response, "event_id", None):
            fail("raw send: %r" % response)

    # Megolm both ways (our room key reaches nio through Olm, nio's reaches us the same way).
    await send({"msgtype": "m.text", "body": "Bonjour de nio"})
    await sync_until(lambda: from_us("Bonjour de Brelo"), "our message")

    # Our attachment: downloaded, hash checked, decrypted.
    file_event = await sync_until(lambda: from_us("brelo.txt"), "our attachment")
    info = file_event.source["content"]["file"]
    download = await client.download(info["url"])
    plain = decrypt_attachment(download.body, info["key"]["k"], info["hashes"]["sha256"], info["iv"])
    if plain != "contenu de Brelo".encode():
        fail("our attachment decrypted to %r" % plain)

    async def upload_file(name, ciphertext, keys):
        response, _ = await client.upload(io.BytesIO(ciphertext), "application/octet-stream", name,
                                          filesize=len(ciphertext))
        if not getattr(response, "content_uri", None):
            fail("upload: %r" % response)
        file_info = dict(keys)
        file_info["url"] = response.content_uri
        await send({"msgtype": "m.file", "body": name, "file": file_info})

    ciphertext, keys = encrypt_attachment("contenu de nio".encode())
    await upload_file("nio.txt", ciphertext, keys)
    ciphertext, keys = encrypt_attachment("piège".encode())
    await upload_file("piégé.txt", bytes([ciphertext[0] ^ 1]) + ciphertext[1:], keys)

    # Hostile Megolm: a payload naming another room, then the same message index twice.
    session = client.olm.outbound_group_sessions[room_id]
    curve = client.olm.account.identity_keys["curve25519"]

    def megolm(payload):
        return {"algorithm": "m.megolm.v1.aes-sha2", "sender_key": curve, "device_id": client.device_id,
                "session_id": session.id, "ciphertext": session.encrypt(Api.to_json(payload))}

    await send_raw(megolm({"type": "m.room.message", "room_id": "!ailleurs:localhost",
                           "content": {"msgtype": "m.text", "body": "salon forgé"}}))
    replayed = megolm({"type": "m.room.message", "room_id": room_id,
                       "content": {"msgtype": "m.text", "body": "rejoué"}})
    await send_raw(replayed)
    await send_raw(replayed)

    # Olm: an honest message to our device, and one naming another recipient.
    device = client.device_store[ours][our_device]
    olm_session = client.olm.session_store.get(device.curve25519)
    if olm_session is None:
        fail("no Olm session with our device")

    def olm(recipient, n):
        payload = {"sender": user_id, "sender_device": client.device_id,
                   "keys": {"ed25519": client.olm.account.identity_keys["ed25519"]},
                   "recipient": recipient, "recipient_keys": {"ed25519": device.ed25519},
                   "type": "fr.levarlette.essai", "content": {"n": n}}
        message = olm_session.encrypt(Api.to_json(payload))
        client.olm.store.save_session(device.curve25519, olm_session)
        return {"algorithm": "m.olm.v1.curve25519-aes-sha2", "sender_key": curve,
                "ciphertext": {device.curve25519: {"type": message.message_type, "body": message.ciphertext}}}

    for recipient, n in ((ours, "honnête"), (leaver, "forgé")):
        response = await client.to_device(ToDeviceMessage("m.room.encrypted", ours, our_device, olm(recipient, n)))
        if response.__class__.__name__ != "ToDeviceResponse":
            fail("to-device: %r" % response)
    await send({"msgtype": "m.text", "body": "hostiles envoyés"})

    # Our message after the third member left: nio still gets the new key.
    await sync_until(lambda: from_us("après le départ"), "our message after the departure")
    await client.close()
    print("NIO OK", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 9:
        fail("usage: nio_e2ee_peer.py URL USER_ID PASSWORD ROOM_ID OUR_USER_ID OUR_DEVICE_ID LEAVER_ID STORE_DIR")
    asyncio.run(run(*sys.argv[1:]))
