// The independent peer of the new-device welcome: logs in as a new device of the user, asks our
// device to verify it (to-device), starts SAS once we are ready and, shown the emoji, confirms
// them ("confirm") or says they differ ("mismatch"). Prints one JSON line when the request ends:
// {phase, cancelCode, emoji, verified}; phase 6 is done, 5 cancelled.
import * as sdk from "matrix-js-sdk";

const [baseUrl, userId, password, ourDeviceId, mode] = process.argv.slice(2);
const quiet = { debug() {}, info() {}, log() {}, trace() {}, warn() {}, error: console.error, getChild() { return quiet; } };
const login = await sdk.createClient({ baseUrl }).loginRequest({
  type: "m.login.password", identifier: { type: "m.id.user", user: userId }, password,
  initial_device_display_name: "Portable de test",
});
const client = sdk.createClient({
  baseUrl, userId: login.user_id, accessToken: login.access_token, deviceId: login.device_id, logger: quiet,
});
await client.initRustCrypto({ useIndexedDB: false });
await client.startClient({ initialSyncLimit: 5 });
await new Promise((resolve) => client.once("sync", resolve));
const crypto = client.getCrypto();
await crypto.getUserDeviceInfo([login.user_id], true);
const request = await crypto.requestDeviceVerification(login.user_id, ourDeviceId);
const ended = () => request.phase === 5 || request.phase === 6;
for (let i = 0; i < 900 && request.phase !== 3 && !ended(); ++i) await new Promise((r) => setTimeout(r, 100));
let emoji = [];
if (request.phase === 3) {
  const verifier = await request.startVerification("m.sas.v1");
  verifier.on("show_sas", (sas) => {
    emoji = sas.sas.emoji.map(([, name]) => name);
    if (mode === "mismatch") sas.mismatch();
    else sas.confirm();
  });
  try {
    await verifier.verify();
  } catch {
    // the outcome is read from the request below
  }
}
for (let i = 0; i < 100 && !ended(); ++i) await new Promise((r) => setTimeout(r, 100));
const status = await crypto.getDeviceVerificationStatus(login.user_id, ourDeviceId);
console.log(JSON.stringify({
  phase: request.phase, cancelCode: request.cancellationCode ?? null, emoji, verified: status?.localVerified ?? false,
}));
// Let what the end sends (a cancellation, a done) leave before the process does.
await new Promise((r) => setTimeout(r, 1500));
client.stopClient();
process.exit(0);
