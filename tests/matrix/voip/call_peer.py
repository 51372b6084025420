#!/usr/bin/python3
"""An independent call peer for the call tests: signalling with python3-matrix-nio, media with
python3-aiortc. It plays a sine tone and reports how much of the expected tone it hears.

usage: call_peer.py BASE_URL USER PASSWORD ROOM_ID OTHER_USER SCENARIO
scenarios:
  answer    answer Brelo's call, listen, wait for Brelo's hang-up
  call      call Brelo, listen, then hang up
  reject    call Brelo and wait for its reject
  timeout   call Brelo with a 4 s lifetime and never hang up
  glare     on Brelo's invite, send a crossing invite of a lesser call id and expect it answered
Lines printed: READY, SENT <type>, GOT <type> [detail], HEARD <share>, DONE, FAIL <why>.
"""
import asyncio
import fractions
import math
import sys
import time

import numpy as np
from aiortc import MediaStreamTrack, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from av import AudioFrame
from nio import AsyncClient

PLAY_HZ = 1000
HEAR_HZ = 440
RATE = 48000
PARTY = "AIORTCPEER"


def say(*words):
    print(*words, flush=True)


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz):
        super().__init__()
        self.hz = hz
        self.t = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.time()
        n = 960
        wait = self.start + self.t / RATE - time.time()
        if wait > 0:
            await asyncio.sleep(wait)
        k = np.arange(self.t, self.t + n)
        data = (0.4 * 32767 * np.sin(2 * math.pi * self.hz * k / RATE)).astype(np.int16)
        frame = AudioFrame.from_ndarray(data.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.t
        frame.time_base = fractions.Fraction(1, RATE)
        self.t += n
        return frame


def tone_share(samples, rate, hz):
    if len(samples) < 256:
        return 0.0
    x = samples.astype(np.float64) / 32768.0
    w = 2 * math.pi * hz / rate
    coeff = 2 * math.cos(w)
    s1 = s2 = 0.0
    for v in x:
        s = v + coeff * s1 - s2
        s2, s1 = s1, s
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    energy = float(np.sum(x * x))
    if energy <= 1e-9:
        return 0.0
    return 2 * power / (energy * len(x))


class Peer:
    def __init__(self, base, user, password, room, other, scenario):
        self.client = AsyncClient(base, user)
        self.password = password
        self.room = room
        self.other = other
        self.scenario = scenario
        self.pc = None
        self.call_id = None
        self.heard = []
        self.events = asyncio.Queue()
        self.remote_party = None
        self.cands = []

    async def send(self, type_, content):
        content = dict(content, version="1", party_id=PARTY)
        resp = await self.client.room_send(self.room, type_, content, ignore_unverified_devices=True)
        say("SENT", type_, getattr(resp, "event_id", resp))

    async def make_pc(self):
        self.pc = RTCPeerConnection()
        self.pc.addTrack(Tone(PLAY_HZ))

        @self.pc.on("track")
        def on_track(track):
            if track.kind == "audio":
                asyncio.ensure_future(self.listen(track))

        @self.pc.on("connectionstatechange")
        async def on_state():
            say("STATE", self.pc.connectionState)

    async def listen(self, track):
        buf = np.zeros(0, dtype=np.int16)
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            arr = frame.to_ndarray()
            channels = len(frame.layout.channels)
            mono = arr.reshape(-1)[::channels]
            buf = np.concatenate([buf, mono])[-RATE // 2:]
            if len(buf) >= RATE // 2:
                share = tone_share(buf[-RATE // 4:], frame.sample_rate, HEAR_HZ)
                self.heard.append(share)
                if len(self.heard) % 25 == 0:
                    say("HEARD", round(share, 3))

    async def flush_candidates(self):
        if self.pc is None or self.pc.remoteDescription is None:
            return
        pending, self.cands = self.cands, []
        for content in pending:
            if content.get("call_id") == self.call_id:
                await self.add_candidates(content)

    async def add_candidates(self, content):
        for c in content.get("candidates", []):
            line = c.get("candidate", "")
            if not line:
                continue
            cand = candidate_from_sdp(line.split(":", 1)[1])
            cand.sdpMid = c.get("sdpMid")
            cand.sdpMLineIndex = c.get("sdpMLineIndex")
            await self.pc.addIceCandidate(cand)

    async def sync_forever(self):
        token = None
        while True:
            resp = await self.client.sync(timeout=1000, since=token, full_state=token is None)
            if not hasattr(resp, "next_batch"):
                await asyncio.sleep(0.5)
                continue
            first = token is None
            token = resp.next_batch
            room = resp.rooms.join.get(self.room)
            if room is None or first:
                continue
            for ev in room.timeline.events:
                src = getattr(ev, "source", {}) or {}
                if src.get("sender") == self.client.user_id:
                    continue
                t = src.get("type", "")
                if t == "m.call.candidates":
                    self.cands.append(src.get("content", {}))
                    await self.flush_candidates()
                elif t.startswith("m.call."):
                    await self.events.put((t, src.get("content", {})))

    async def next_event(self, wanted, limit=60):
        end = time.time() + limit
        while time.time() < end:
            try:
                t, content = await asyncio.wait_for(self.events.get(), timeout=end - time.time())
            except asyncio.TimeoutError:
                break
            if t in wanted:
                say("GOT", t, content.get("reason", ""))
                return t, content
        raise RuntimeError("no " + "/".join(wanted))

    async def hear_tone(self, seconds=20):
        end = time.time() + seconds
        while time.time() < end:
            if len(self.heard) >= 3 and min(self.heard[-3:]) > 0.5:
                say("HEARD_OK", round(self.heard[-1], 3))
                return True
            await asyncio.sleep(0.2)
        say("FAIL tone not heard", self.heard[-5:])
        return False

    async def invite(self, call_id, lifetime=60000):
        self.call_id = call_id
        await self.make_pc()
        offer = await self.pc.createOffer()
        await self.pc.setLocalDescription(offer)
        await self.send("m.call.invite", {
            "call_id": call_id, "lifetime": lifetime, "invitee": self.other,
            "offer": {"type": "offer", "sdp": self.pc.localDescription.sdp}})

    async def answer(self, content):
        self.call_id = content["call_id"]
        self.remote_party = content.get("party_id")
        await self.make_pc()
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=content["offer"]["sdp"], type="offer"))
        await self.flush_candidates()
        answer = await self.pc.createAnswer()
        await self.pc.setLocalDescription(answer)
        await self.send("m.call.answer", {
            "call_id": self.call_id, "answer": {"type": "answer", "sdp": self.pc.localDescription.sdp}})

    async def run(self):
        await self.client.login(self.password)
        await self.client.join(self.room)
        syncing = asyncio.ensure_future(self.sync_forever())
        await asyncio.sleep(1.5)
        say("READY")
        try:
            ok = await getattr(self, "scenario_" + self.scenario)()
        finally:
            syncing.cancel()
            if self.pc is not None:
                await self.pc.close()
            await self.client.close()
        say("DONE" if ok else "FAIL")
        return ok

    async def scenario_answer(self):
        _, content = await self.next_event({"m.call.invite"})
        await self.answer(content)
        _, sel = await self.next_event({"m.call.select_answer"})
        if sel.get("selected_party_id") != PARTY:
            say("FAIL wrong party selected")
            return False
        if not await self.hear_tone():
            return False
        _, hang = await self.next_event({"m.call.hangup"})
        return hang.get("reason") == "user_hangup"

    async def scenario_call(self):
        await self.invite("peercall" + str(int(time.time())))
        _, ans = await self.next_event({"m.call.answer"})
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=ans["answer"]["sdp"], type="answer"))
        await self.flush_candidates()
        await self.send("m.call.select_answer", {"call_id": self.call_id, "selected_party_id": ans["party_id"]})
        if not await self.hear_tone():
            return False
        # Let Brelo's side hear ours too before the end.
        await asyncio.sleep(3)
        await self.send("m.call.hangup", {"call_id": self.call_id, "reason": "user_hangup"})
        await asyncio.sleep(1)
        return True

    async def scenario_reject(self):
        await self.invite("peerreject" + str(int(time.time())))
        await self.next_event({"m.call.reject"})
        return True

    async def scenario_timeout(self):
        await self.invite("peertimeout" + str(int(time.time())), lifetime=4000)
        await asyncio.sleep(8)
        return True

    async def scenario_glare(self):
        _, theirs = await self.next_event({"m.call.invite"})
        # Our crossing invite: its call id sorts before any of Brelo's, so it wins on both sides;
        # by the same rule this side ignores Brelo's invite.
        await self.invite("0000glare")
        _, hang = await self.next_event({"m.call.hangup"})
        if hang.get("call_id") != theirs["call_id"] or hang.get("reason") != "replaced":
            say("FAIL hangup", hang)
            return False
        _, ans = await self.next_event({"m.call.answer"})
        if ans.get("call_id") != "0000glare":
            say("FAIL answer for", ans.get("call_id"))
            return False
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=ans["answer"]["sdp"], type="answer"))
        await self.flush_candidates()
        await self.send("m.call.select_answer", {"call_id": self.call_id, "selected_party_id": ans["party_id"]})
        if not await self.hear_tone():
            return False
        await self.send("m.call.hangup", {"call_id": self.call_id, "reason": "user_hangup"})
        return True


def main():
    base, user, password, room, other, scenario = sys.argv[1:7]
    try:
        ok = asyncio.run(Peer(base, user, password, room, other, scenario).run())
    except Exception as e:  # the test reads the reason
        say("FAIL", type(e).__name__, e)
        ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
