"""The other user of the interoperability test: an independent client (nio) that joins the room it is
invited to, talks with our client, edits, reacts and redacts, and checks that it sees our client's
messages, edits, reactions and redactions.

Usage: nio_peer.py URL USER_ID PASSWORD ROOM_ID OUR_USER_ID
Prints "NIO OK" and exits 0 when everything crossed; exits 1 with the reason otherwise."""

import asyncio
import sys
import time

from nio import AsyncClient


def fail(reason):
    print("NIO FAILED: " + reason, flush=True)
    sys.exit(1)


async def run(url, user_id, password, room_id, ours):
    client = AsyncClient(url, user_id)
    response = await client.login(password, device_name="nio peer")
    if not client.access_token:
        fail("login: %r" % response)
    seen = {}  # event id -> source

    async def sync_until(predicate, what, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            response = await client.sync(timeout=500)
            if response.__class__.__name__ != "SyncResponse":
                fail("sync: %r" % response)
            joined = response.rooms.join.get(room_id)
            if joined:
                for event in joined.timeline.events:
                    seen[event.source["event_id"]] = event.source
            found = predicate()
            if found:
                return found
        fail("timed out waiting for " + what)

    await sync_until(lambda: room_id in client.invited_rooms, "the invitation")
    await client.join(room_id)
    await sync_until(lambda: room_id in client.rooms, "the join")

    async def send(event_type, content):
        response = await client.room_send(room_id, event_type, content, ignore_unverified_devices=True)
        if not getattr(response, "event_id", None):
            fail("send %s: %r" % (event_type, response))
        return response.event_id

    def find(predicate):
        for event_id, source in seen.items():
            if predicate(source):
                return event_id
        return None

    def ours_with(body):
        return lambda s: (s.get("sender") == ours and s.get("type") == "m.room.message"
                          and s.get("content", {}).get("body") == body)

    mine = await send("m.room.message", {"msgtype": "m.text", "body": "Bonjour de nio"})
    theirs = await sync_until(lambda: find(ours_with("Bonjour de Brelo")), "our client's message")

    await send("m.room.message", {
        "msgtype": "m.text",
        "body": "* Bonjour de nio (corrigé)",
        "m.new_content": {"msgtype": "m.text", "body": "Bonjour de nio (corrigé)"},
        "m.relates_to": {"rel_type": "m.replace", "event_id": mine},
    })
    await send("m.reaction", {"m.relates_to": {"rel_type": "m.annotation", "event_id": theirs, "key": "🎉"}})
    doomed = await send("m.room.message", {"msgtype": "m.text", "body": "à effacer"})
    response = await client.room_redact(room_id, doomed)
    if not getattr(response, "event_id", None):
        fail("redact: %r" % response)

    def edited(s):
        content = s.get("content", {})
        return (s.get("sender") == ours and content.get("m.relates_to", {}).get("rel_type") == "m.replace"
                and content.get("m.relates_to", {}).get("event_id") == theirs
                and content.get("m.new_content", {}).get("body") == "Bonjour de Brelo (corrigé)")

    def reacted(s):
        rel = s.get("content", {}).get("m.relates_to", {})
        return (s.get("sender") == ours and s.get("type") == "m.reaction" and rel.get("event_id") == mine
                and rel.get("key") == "👍")

    await sync_until(lambda: find(edited), "our client's edit")
    await sync_until(lambda: find(reacted), "our client's reaction")
    removed = await sync_until(lambda: find(ours_with("supprimé")) or find(
        lambda s: s.get("sender") == ours and s.get("type") == "m.room.message"
        and "redacted_because" in s.get("unsigned", {})), "our client's message to redact")

    def redacted(s):
        target = s.get("redacts") or s.get("content", {}).get("redacts")
        return s.get("type") == "m.room.redaction" and s.get("sender") == ours and target == removed

    await sync_until(lambda: find(redacted), "our client's redaction")
    await client.close()
    print("NIO OK", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        fail("usage: nio_peer.py URL USER_ID PASSWORD ROOM_ID OUR_USER_ID")
    asyncio.run(run(*sys.argv[1:]))
