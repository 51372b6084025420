"""What the encrypted nio peers of the interoperability tests share: logging in with an
encrypted store, a keys round after every sync (upload, query, claim, to-device messages), and
syncing until what a step waits for has arrived, keeping the room's timeline events seen."""

import sys
import time

from nio import AsyncClient, AsyncClientConfig


def fail(reason):
    print("NIO FAILED: " + reason, flush=True)
    sys.exit(1)


async def login(url, user_id, password, store_dir, device_name):
    """A new device of `user_id`, logged in, with its encryption store in `store_dir`."""
    config = AsyncClientConfig(encryption_enabled=True, store_sync_tokens=False)
    client = AsyncClient(url, user_id, store_path=store_dir, config=config)
    response = await client.login(password, device_name=device_name)
    if not client.access_token:
        fail("login: %r" % response)
    return client


class Peer:
    """The peer's client in one room: `seen` holds the room's timeline events (nio's event
    objects) in the order they came. `before_claim`, when given, runs in each keys round once the
    keys are queried and before one-time keys are claimed."""

    def __init__(self, client, room_id, sync_seconds=90, before_claim=None):
        self.client = client
        self.room_id = room_id
        self.seen = []
        self.sync_seconds = sync_seconds
        self.before_claim = before_claim

    async def keys_round(self):
        client = self.client
        if client.should_upload_keys:
            await client.keys_upload()
        if client.should_query_keys:
            await client.keys_query()
        if self.before_claim:
            self.before_claim()
        if client.should_claim_keys:
            await client.keys_claim(client.get_users_for_key_claiming())
        await client.send_to_device_messages()

    async def sync_until(self, predicate, what, seconds=None):
        """Syncs (a keys round after each) until `predicate` answers something, and answers it;
        fails the run after `seconds` (the peer's default when none)."""
        deadline = time.monotonic() + (seconds or self.sync_seconds)
        while time.monotonic() < deadline:
            response = await self.client.sync(timeout=300)
            if response.__class__.__name__ != "SyncResponse":
                fail("sync: %r" % response)
            joined = response.rooms.join.get(self.room_id)
            if joined:
                self.seen.extend(joined.timeline.events)
            await self.keys_round()
            found = predicate()
            if found:
                return found
        fail("timed out waiting for " + what)

    async def send(self, content, event_type="m.room.message"):
        """Sends to the room, to every device whether verified or not; answers the event id."""
        response = await self.client.room_send(self.room_id, event_type, content, ignore_unverified_devices=True)
        if not getattr(response, "event_id", None):
            fail("send: %r" % response)
        return response.event_id
