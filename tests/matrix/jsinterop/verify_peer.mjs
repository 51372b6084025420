// The independent peer of device and user verification. Its one argument is a JSON object:
//   baseUrl, user, password      the account it logs in to (a new device)
//   ourUser, ourDevice           the side it verifies with
//   roomId                       in a room (it joins and asks there); else to-device
//   bootstrap                    it first makes its own identity (cross-signing, secret storage, backup)
//   initiate                     it sends the request; else it waits for ours and accepts it
//   method                       "sas" | "qr-show" (it shows, the test scans) | "qr-scan" (it scans ours)
//   starter                      for "sas": "peer" (it starts) or "us" (it waits for our start)
//   exchange                     a folder for the QR bytes: it writes peer-qr, reads our-qr (hex)
//   tamperMac                    it changes one MAC of its to-device m.key.verification.mac in flight
//   waitSecrets                  after the verification, it waits for the secrets it asks our device
//   stayUntilEnd                 after the verification, it keeps syncing until the test writes "end"
// Through `exchange` it also tells the test it is listening ("peer-up") and that the flow ended
// on its side ("peer-done").
// It prints one JSON line when the flow ends: {emoji, deviceVerified, userVerified, cancelCode,
// crossSigningKeys, backupKey} and exits.
import * as fs from "node:fs";
import * as path from "node:path";
import * as sdk from "matrix-js-sdk";

const config = JSON.parse(process.argv[2]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quiet = { debug() {}, info() {}, log() {}, trace() {}, warn() {}, error: console.error, getChild() { return quiet; } };

// A wrong MAC in flight: the first key MAC of the peer's m.key.verification.mac gets one
// character changed before the request leaves.
async function fetchFn(url, init) {
  if (config.tamperMac && init?.method === "PUT" && String(url).includes("/sendToDevice/m.key.verification.mac/")) {
    const body = JSON.parse(init.body);
    for (const devices of Object.values(body.messages))
      for (const content of Object.values(devices)) {
        const id = Object.keys(content.mac)[0];
        const mac = content.mac[id];
        content.mac[id] = (mac[0] === "A" ? "B" : "A") + mac.slice(1);
      }
    init = { ...init, body: JSON.stringify(body) };
  }
  return fetch(url, init);
}

const login = await sdk.createClient({ baseUrl: config.baseUrl }).loginRequest({
  type: "m.login.password", identifier: { type: "m.id.user", user: config.user }, password: config.password,
});
let secretKey;
const client = sdk.createClient({
  baseUrl: config.baseUrl, userId: login.user_id, accessToken: login.access_token, deviceId: login.device_id,
  logger: quiet, fetchFn,
  cryptoCallbacks: { getSecretStorageKey: async ({ keys }) => [Object.keys(keys)[0], secretKey] },
});
await client.initRustCrypto({ useIndexedDB: false });
const incoming = [];
client.on("crypto.verificationRequestReceived", (request) => incoming.push(request));
await client.startClient({ initialSyncLimit: 5 });
await new Promise((resolve) => client.once("sync", resolve));
const crypto = client.getCrypto();

if (config.bootstrap) {
  await crypto.bootstrapCrossSigning({
    authUploadDeviceSigningKeys: async (makeRequest) => {
      await makeRequest({ type: "m.login.password", identifier: { type: "m.id.user", user: login.user_id },
                          password: config.password });
    },
  });
  await crypto.bootstrapSecretStorage({
    createSecretStorageKey: async () => {
      const key = await crypto.createRecoveryKeyFromPassphrase();
      secretKey = key.privateKey;
      return key;
    },
    setupNewKeyBackup: true,
  });
}
if (config.roomId) {
  await client.joinRoom(config.roomId);
  // Members of an encrypted room are tracked: let the room and the first key query arrive.
  for (let i = 0; i < 100 && !client.getRoom(config.roomId)?.getMember(config.ourUser); ++i) await sleep(100);
  await sleep(1000);
}
await crypto.getUserDeviceInfo([config.ourUser], true);
// Our side finds this device in its list only once its keys are on the server.
for (let i = 0; i < 100; ++i) {
  const own = await crypto.getUserDeviceInfo([login.user_id], true);
  if (own.get(login.user_id)?.has(login.device_id)) break;
  await sleep(100);
}
// Tells the test it is ready for our request (when it does not ask itself).
if (config.exchange) fs.writeFileSync(path.join(config.exchange, "peer-up"), login.device_id);

async function waitFor(what, condition, tries = 600) {
  for (let i = 0; i < tries; ++i) {
    if (condition()) return;
    await sleep(100);
  }
  throw new Error("never " + what);
}
const Phase = { Ready: 3, Started: 4, Cancelled: 5, Done: 6 };

let request;
if (config.initiate) {
  request = config.roomId ? await crypto.requestVerificationDM(config.ourUser, config.roomId)
                          : await crypto.requestDeviceVerification(config.ourUser, config.ourDevice);
} else {
  await waitFor("asked", () => incoming.length > 0);
  request = incoming[0];
  await request.accept();
}

let emoji = [];
let cancelCode = null;
// The verifier, caught as soon as the request has one (a QR code shown and scanned back may go
// from started to done between two looks at the phase).
let verifier;
const watch = (v) => {
  if (!v || v === verifier) return;
  verifier = v;
  v.on("show_sas", (sas) => {
    emoji = sas.sas.emoji.map(([symbol, name]) => name);
    sas.confirm();
  });
  v.on("show_reciprocate_qr", (qr) => qr.confirm());
  v.getReciprocateQrCodeCallbacks?.()?.confirm();
};
request.on("change", () => watch(request.verifier));
try {
  await waitFor("ready", () => request.phase >= Phase.Ready);
  if (request.phase === Phase.Cancelled) throw new Error("cancelled before ready");
  if (config.method === "sas" && config.starter === "peer") {
    watch(await request.startVerification("m.sas.v1"));
  } else if (config.method === "qr-show") {
    const bytes = await request.generateQRCode();
    if (!bytes) throw new Error("no QR code to show");
    const file = path.join(config.exchange, "peer-qr");
    fs.writeFileSync(file + ".part", Buffer.from(bytes).toString("hex"));
    fs.renameSync(file + ".part", file);
  } else if (config.method === "qr-scan") {
    const file = path.join(config.exchange, "our-qr");
    await waitFor("shown our code", () => fs.existsSync(file));
    watch(await request.scanQRCode(new Uint8ClampedArray(Buffer.from(fs.readFileSync(file, "utf8"), "hex"))));
  }
  await waitFor("started", () => verifier || request.phase >= Phase.Cancelled);
  if (verifier) await verifier.verify();
  if (request.phase !== Phase.Done) await waitFor("done", () => request.phase >= Phase.Cancelled, 100);
} catch (e) {
  cancelCode = request.cancellationCode ?? null;
  if (!cancelCode) throw e;
}
if (request.phase === Phase.Cancelled) cancelCode = request.cancellationCode ?? "unknown";

// The trust the flow gave may show a little later than its end: another user's once its master
// key carries the peer's user-signing signature read back from the server, our device's once
// the keys that cross-sign it are read again. Then its last messages get time to leave.
if (!cancelCode) {
  const trusted = async () => config.roomId
    ? (await crypto.getUserVerificationStatus(config.ourUser)).isCrossSigningVerified()
    : (await crypto.getDeviceVerificationStatus(config.ourUser, config.ourDevice))?.isVerified();
  for (let i = 0; i < 50 && !(await trusted()); ++i) await sleep(100);
}
await sleep(300);
const device = await crypto.getDeviceVerificationStatus(config.ourUser, config.ourDevice);
const user = await crypto.getUserVerificationStatus(config.ourUser);
const result = {
  emoji, cancelCode, deviceVerified: device?.isVerified() ?? false, locally: device?.localVerified ?? false,
  crossSigned: device?.crossSigningVerified ?? false, userVerified: user.isCrossSigningVerified(),
};
if (config.waitSecrets) {
  const has = async () => {
    const status = await crypto.getCrossSigningStatus();
    const cached = status.privateKeysCachedLocally;
    return cached.masterKey && cached.selfSigningKey && cached.userSigningKey;
  };
  for (let i = 0; i < 150 && !(await has()); ++i) await sleep(100);
  result.crossSigningKeys = await has();
  for (let i = 0; i < 50 && !(await crypto.getSessionBackupPrivateKey()); ++i) await sleep(100);
  result.backupKey = !!(await crypto.getSessionBackupPrivateKey());
}
// Secrets it answers go over Olm, and it claims a session with a device only when it encrypts
// for it: one now, so that answers to our requests need not wait for some later claim.
if (config.stayUntilEnd)
  await crypto.encryptToDeviceMessages("m.dummy", [{ userId: config.ourUser, deviceId: config.ourDevice }], {});
// Tells the test the flow ended here (what it asks next may depend on this side's trust).
if (config.exchange) fs.writeFileSync(path.join(config.exchange, "peer-done"), cancelCode ?? "done");
// Our side's own waits after this point (the keys reaching the new device, its screen) allow
// well over a minute on a loaded machine: this one, a guard against a test that never ends,
// must outlast them.
if (config.stayUntilEnd) await waitFor("told to end", () => fs.existsSync(path.join(config.exchange, "end")), 3000);
console.log(JSON.stringify(result));
client.stopClient();
process.exit(0);
