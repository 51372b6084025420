// The independent peer of SAS verification: logs in, asks our device to verify (to-device
// between two devices of one user, or in a room when a room id is given: then it joins the
// room and asks our user there), starts SAS once we are ready, confirms the emoji it is shown,
// and prints one JSON line {emoji, locally} when the verification ends.
import * as sdk from "matrix-js-sdk";

const [baseUrl, userId, password, ourDeviceId, ourUserId, roomId] = process.argv.slice(2);
const quiet = { debug() {}, info() {}, log() {}, trace() {}, warn() {}, error: console.error, getChild() { return quiet; } };
const login = await sdk.createClient({ baseUrl }).loginRequest({
  type: "m.login.password", identifier: { type: "m.id.user", user: userId }, password,
});
const client = sdk.createClient({
  baseUrl, userId: login.user_id, accessToken: login.access_token, deviceId: login.device_id, logger: quiet,
});
await client.initRustCrypto({ useIndexedDB: false });
await client.startClient({ initialSyncLimit: 5 });
await new Promise((resolve) => client.once("sync", resolve));
const crypto = client.getCrypto();
const otherUser = ourUserId ?? login.user_id;
if (roomId) {
  await client.joinRoom(roomId);
  // Members of an encrypted room are tracked: let the room and the first key query arrive.
  for (let i = 0; i < 100 && !client.getRoom(roomId)?.getMember(otherUser); ++i)
    await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 1000));
}
await crypto.getUserDeviceInfo([otherUser], true);
const request = roomId ? await crypto.requestVerificationDM(otherUser, roomId)
                       : await crypto.requestDeviceVerification(otherUser, ourDeviceId);
for (let i = 0; i < 600 && request.phase !== 3; ++i) await new Promise((r) => setTimeout(r, 100));
if (request.phase !== 3) throw new Error("never ready: phase " + request.phase);
const verifier = await request.startVerification("m.sas.v1");
let emoji = [];
verifier.on("show_sas", (sas) => {
  emoji = sas.sas.emoji.map(([symbol, name]) => name);
  sas.confirm();
});
await verifier.verify();
const status = await crypto.getDeviceVerificationStatus(otherUser, ourDeviceId);
console.log(JSON.stringify({ emoji, verified: status?.isVerified() ?? false, locally: status?.localVerified ?? false }));
client.stopClient();
process.exit(0);
