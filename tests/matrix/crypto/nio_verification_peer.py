"""The other user of the emoji verification interoperability test: an independent client (nio with
python3-olm, as Debian ships them) whose SAS speaks only the older MAC method hkdf-hmac-sha256.

nio reads neither verification requests nor readies, so the peer writes those two itself as plain
to-device messages (their ids pass through files in EXCHANGE_DIR); every SAS step after them is
nio's own: its Sas object, its olm machine answering accepts, keys and MACs, its confirmation.

  answer: we request (the flow id comes in the file "flow"); the peer answers ready, our device
          starts, nio accepts.
  ask:    the peer requests; once we are ready (the file "ready"), nio starts.

Files written: "peer-device" (its device id, once it knows our device's keys), "peer-done".
Prints one JSON line {"emoji": [symbols], "decimals": [...], "mac": method, "verified": [devices]}
and exits 0 when nio found our MACs right; exits 1 with the reason otherwise.

Usage: nio_verification_peer.py URL USER_ID PASSWORD OUR_USER_ID OUR_DEVICE_ID STORE_DIR EXCHANGE_DIR MODE"""

import asyncio
import json
import os
import sys
import time
import uuid

from nio import ToDeviceMessage
from nio.crypto import Sas

from nio_encrypted_peer import fail, login


async def run(url, user_id, password, ours, our_device, store_dir, exchange, mode):
    client = await login(url, user_id, password, store_dir, "nio verification peer")

    def path(name):
        return os.path.join(exchange, name)

    def write(name, text):
        with open(path(name) + ".part", "w") as f:
            f.write(text)
        os.rename(path(name) + ".part", path(name))

    def read(name):
        if not os.path.exists(path(name)):
            return None
        with open(path(name)) as f:
            return f.read()

    async def keys_round():
        if client.should_upload_keys:
            await client.keys_upload()
        if client.should_query_keys:
            await client.keys_query()
        await client.send_to_device_messages()

    async def until(predicate, what, seconds=90):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            response = await client.sync(timeout=200)
            if response.__class__.__name__ != "SyncResponse":
                fail("sync: %r" % response)
            await keys_round()
            found = predicate()
            if found:
                return found
        fail("timed out waiting for " + what)

    async def send(event_type, content):
        response = await client.to_device(ToDeviceMessage(event_type, ours, our_device, content))
        if response.__class__.__name__ != "ToDeviceResponse":
            fail("to-device %s: %r" % (event_type, response))

    def our_keys():
        try:
            return client.device_store[ours][our_device]
        except KeyError:
            return None

    client.olm.users_for_key_query.add(ours)
    device = await until(our_keys, "our device's keys")
    write("peer-device", client.device_id)

    if mode == "answer":
        flow = await until(lambda: read("flow"), "our request")
        await send("m.key.verification.ready",
                   {"from_device": client.device_id, "methods": ["m.sas.v1"], "transaction_id": flow})
        sas = await until(lambda: client.key_verifications.get(flow), "our start")
        if sas.canceled:
            fail("nio refused our start: %s" % sas.cancel_reason)
        response = await client.accept_key_verification(flow)
        if response.__class__.__name__ != "ToDeviceResponse":
            fail("accept: %r" % response)
    else:
        flow = str(uuid.uuid4())
        await send("m.key.verification.request",
                   {"from_device": client.device_id, "methods": ["m.sas.v1"], "transaction_id": flow,
                    "timestamp": int(time.time() * 1000)})
        await until(lambda: os.path.exists(path("ready")), "our ready")
        sas = Sas(client.user_id, client.device_id, client.olm.account.identity_keys["ed25519"], device,
                  transaction_id=flow)
        client.olm.key_verifications[flow] = sas
        await send("m.key.verification.start", sas.start_verification().content)

    def showing():
        if sas.canceled:
            fail("the flow was cancelled: %s %s" % (sas.cancel_code, sas.cancel_reason))
        return sas.other_key_set

    await until(showing, "the other side's key")
    emoji = [symbol for symbol, _ in sas.get_emoji()]
    decimals = list(sas.get_decimals())
    response = await client.confirm_short_auth_string(flow)
    if response.__class__.__name__ != "ToDeviceResponse":
        fail("confirm: %r" % response)

    def verified():
        if sas.canceled:
            fail("the flow was cancelled: %s %s" % (sas.cancel_code, sas.cancel_reason))
        return sas.verified

    await until(verified, "our MAC")
    print(json.dumps({"emoji": emoji, "decimals": decimals, "mac": sas.chosen_mac_method,
                      "verified": sas.verified_devices}), flush=True)
    write("peer-done", "")
    await client.close()


if __name__ == "__main__":
    if len(sys.argv) != 9:
        fail("usage: " + __doc__.splitlines()[-1])
    asyncio.run(run(*sys.argv[1:]))
