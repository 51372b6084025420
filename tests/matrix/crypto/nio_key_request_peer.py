"""A device of the same user as two of our client's devices, in the key request
interoperability test: nio (with python3-olm) verifies its user's other devices, gets back from
our device a room key it never received (sent before it logged in), and answers our later
device's request for a key that device lacks.

Usage: nio_key_request_peer.py URL USER_ID PASSWORD ROOM_ID STORE_DIR
Prints "NIO OK" and exits 0 when both keys crossed; exits 1 with the reason otherwise."""

import asyncio
import sys

from nio import MegolmEvent
from nio.exceptions import EncryptionError

from nio_encrypted_peer import Peer, fail, login


async def run(url, user_id, password, room_id, store_dir):
    client = await login(url, user_id, password, store_dir, "nio key request peer")

    def own_devices():
        return [d for d in client.device_store.active_user_devices(user_id) if d.id != client.device_id]

    def verify_own_devices():
        for device in own_devices():
            if not device.verified:
                client.verify_device(device)

    peer = Peer(client, room_id, before_claim=verify_own_devices)
    seen = peer.seen
    keys_round = peer.keys_round
    sync_until = peer.sync_until

    def text(body):
        for e in seen:
            if getattr(e, "body", None) == body:
                return e
        return None

    async def send(body):
        await peer.send({"msgtype": "m.text", "body": body})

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
