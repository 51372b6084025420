// The independent peer of SAS verification, to-device between two devices of one user: logs in
// as a new device, asks our device to verify it, starts SAS once we are ready, confirms the
// emoji it is shown, and prints one JSON line {emoji, verified} when the verification ends.
import * as sdk from "matrix-js-sdk";

const [baseUrl, userId, password, ourDeviceId] = process.argv.slice(2);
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
await crypto.getUserDeviceInfo([login.user_id], true);
console.log(JSON.stringify({ device: login.device_id }));
const request = await crypto.requestDeviceVerification(login.user_id, ourDeviceId);
for (let i = 0; i < 600 && request.phase !== 3; ++i) await new Promise((r) => setTimeout(r, 100));
if (request.phase !== 3) throw new Error("never ready: phase " + request.phase);
const verifier = await request.startVerification("m.sas.v1");
let emoji = [];
verifier.on("show_sas", (sas) => {
  emoji = sas.sas.emoji.map(([symbol, name]) => name);
  sas.confirm();
});
await verifier.verify();
const status = await crypto.getDeviceVerificationStatus(login.user_id, ourDeviceId);
console.log(JSON.stringify({ emoji, verified: status?.isVerified() ?? false, locally: status?.localVerified ?? false }));
client.stopClient();
process.exit(0);
