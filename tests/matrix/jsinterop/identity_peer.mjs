// The independent peer of the identity interop test: logs in as the user, bootstraps
// cross-signing (interactive auth with the password), secret storage with a new recovery key
// and a key backup, sends an encrypted message in a new room, waits until the backup holds its
// key, then prints one JSON line {recoveryKey, roomId} and exits.
import * as sdk from "matrix-js-sdk";

const [baseUrl, userId, password] = process.argv.slice(2);
const quiet = { debug() {}, info() {}, log() {}, trace() {}, warn() {}, error: console.error, getChild() { return quiet; } };
const login = await sdk.createClient({ baseUrl }).loginRequest({
  type: "m.login.password", identifier: { type: "m.id.user", user: userId }, password,
});
let secretKey;
const client = sdk.createClient({
  baseUrl, userId: login.user_id, accessToken: login.access_token, deviceId: login.device_id, logger: quiet,
  cryptoCallbacks: { getSecretStorageKey: async ({ keys }) => [Object.keys(keys)[0], secretKey] },
});
await client.initRustCrypto({ useIndexedDB: false });
await client.startClient({ initialSyncLimit: 5 });
await new Promise((resolve) => client.once("sync", resolve));
const crypto = client.getCrypto();
await crypto.bootstrapCrossSigning({
  authUploadDeviceSigningKeys: async (makeRequest) => {
    await makeRequest({ type: "m.login.password", identifier: { type: "m.id.user", user: login.user_id }, password });
  },
});
let recoveryKey;
await crypto.bootstrapSecretStorage({
  createSecretStorageKey: async () => {
    const key = await crypto.createRecoveryKeyFromPassphrase();
    recoveryKey = key.encodedPrivateKey;
    secretKey = key.privateKey;
    return key;
  },
  setupNewKeyBackup: true,
});
const room = await client.createRoom({
  preset: "private_chat",
  initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
});
for (let i = 0; i < 100 && !client.getRoom(room.room_id); ++i) await new Promise((r) => setTimeout(r, 100));
await client.sendTextMessage(room.room_id, "message de js");
let count = 0;
for (let i = 0; i < 300 && count < 1; ++i) {
  await new Promise((r) => setTimeout(r, 100));
  const version = await client.http.authedRequest("GET", "/room_keys/version");
  count = version.count ?? 0;
}
client.stopClient();
console.log(JSON.stringify({ recoveryKey, roomId: room.room_id, backedUp: count }));
process.exit(0);
