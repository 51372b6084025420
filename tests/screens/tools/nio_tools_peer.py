"""The other member of the shared tools' interoperability test: an independent client (nio) that
joins the room it is invited to, reads the poll, checklist and expense group our client posts
there, checks their formats, votes (then changes its vote), ticks a line, adds a line and adds an
expense, and checks that it sees our client's own vote in the poll's format.

Usage: nio_tools_peer.py URL USER_ID PASSWORD ROOM_ID OUR_USER_ID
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
    await client.login(password, device_name="nio peer")
    if not client.access_token:
        fail("login")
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
        response = await client.room_send(room_id, event_type, content)
        if not getattr(response, "event_id", None):
            fail("send %s: %r" % (event_type, response))
        return response.event_id

    def root(msgtype):
        def find():
            for event_id, s in seen.items():
                c = s.get("content", {})
                if s.get("sender") == ours and s.get("type") == "m.room.message" and c.get("msgtype") == msgtype:
                    return event_id
            return None
        return find

    poll = await sync_until(root("fr.levarlette.poll"), "the poll")
    checklist = await sync_until(root("fr.levarlette.checklist"), "the checklist")
    group = await sync_until(root("fr.levarlette.partavo"), "the expense group")

    # The roots' formats, as another client reads them.
    p = seen[poll]["content"]["fr.levarlette.poll"]
    if [o["id"] for o in p["options"]] != ["0", "1", "2"] or p["allow_change"] is not True:
        fail("poll object: %r" % p)
    c = seen[checklist]["content"]["fr.levarlette.checklist"]
    if [i["id"] for i in c["items"]] != ["i0", "i1"] or c["others_can_check"] is not True:
        fail("checklist object: %r" % c)
    g = seen[group]["content"]["fr.levarlette.partavo"]
    ids = {x["name"]: x["id"] for x in g["participants"]}
    if g["currency"] != "EUR" or len(ids) != 2:
        fail("group object: %r" % g)

    def ref(target):
        return {"rel_type": "m.reference", "event_id": target}

    # A vote, then another one: the later one counts (the poll allows a change).
    await send("fr.levarlette.poll.response", {"m.relates_to": ref(poll), "votes": {"0": 1}, "body": "📊 Voted"})
    await asyncio.sleep(0.01)
    await send("fr.levarlette.poll.response", {"m.relates_to": ref(poll), "votes": {"2": 1}, "body": "📊 Voted"})
    await send("fr.levarlette.checklist.check",
               {"m.relates_to": ref(checklist), "item": "i0", "checked": True, "body": "☑️ Ticked"})
    await send("fr.levarlette.checklist.edit",
               {"m.relates_to": ref(checklist), "add": {"id": "lnio1", "text": "  Café  "}, "body": "☑️ Line added: Café"})
    # 12.50 USD at 0.8 paid by the peer for our user alone: 10.00 EUR.
    await send("fr.levarlette.partavo.expense", {
        "m.relates_to": ref(group), "body": "💶 Taxi", "expense_id": "nio000000001", "title": "Taxi",
        "amount": 12.5, "currency": "USD", "rate": 0.8, "date": "2026-03-05",
        "payer": ids["Nils"], "shares": {ids["Ana"]: 100}})

    def our_vote():
        for s in seen.values():
            c = s.get("content", {})
            if (s.get("sender") == ours and s.get("type") == "fr.levarlette.poll.response"
                    and c.get("m.relates_to") == ref(poll) and c.get("votes") == {"1": 1}):
                return True
        return False

    await sync_until(our_vote, "our client's vote")
    await client.close()
    print("NIO OK", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        fail("usage: nio_tools_peer.py URL USER_ID PASSWORD ROOM_ID OUR_USER_ID")
    asyncio.run(run(*sys.argv[1:]))
