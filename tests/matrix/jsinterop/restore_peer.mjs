// The independent peer restoring our identity: logs in as a new device of the user, takes
// our recovery key for secret storage, imports the cross-signing keys and the backup key from
// it, restores the backup, and reads the encrypted message of the room. Prints one JSON line
// {crossSigningReady, backupTrusted, restored, body} and exits.
import * as sdk from "matrix-js-sdk";
import { decodeRecoveryKey } from "matrix-js-sdk/lib/crypto-api/recovery-key.js";

const [baseUrl, userId, password, recoveryKey, roomId] = process.argv.slice(2);
const quiet = { debug() {}, info() {}, log() {}, trace() {}, warn() {}, error: console.error, getChild() { return quiet; } };
const login = await sdk.createClient({ baseUrl }).loginRequest({
  type: "m.login.password", identifier: { type: "m.id.user", user: userId }, password,
});
const secretKey = decodeRecoveryKey(recoveryKey);
const client = sdk.createClient({
  baseUrl, userId: login.user_id, accessToken: login.access_token, deviceId: login.device_id, logger: quiet,
  cryptoCallbacks: { getSecretStorageKey: async ({ keys }) => [Object.keys(keys)[0], secretKey] },
});
await client.initRustCrypto({ useIndexedDB: false });
await client.startClient({ initialSyncLimit: 20 });
await new Promise((resolve) => client.once("sync", resolve));
const crypto = client.getCrypto();
// Cross-signing keys come from secret storage (nothing new is made: they exist on the account).
// Their private halves are imported only against the public identity, which the first sync has
// only asked for: fetch it now, or the import can find nothing to match and fail.
if (!(await crypto.userHasCrossSigningKeys(login.user_id))) {
  console.error("the account's cross-signing identity is not on the server");
  process.exit(1);
}
await crypto.bootstrapCrossSigning({});
await crypto.loadSessionBackupPrivateKeyFromSecretStorage();
const backup = await crypto.checkKeyBackupAndEnable();
const restored = await crypto.restoreKeyBackup();
let body = null;
for (let i = 0; i < 100 && body === null; ++i) {
  const room = client.getRoom(roomId);
  for (const event of room?.getLiveTimeline().getEvents() ?? []) {
    if (event.isEncrypted()) await client.decryptEventIfNeeded(event);
    if (event.getType() === "m.room.message") body = event.getContent().body ?? null;
  }
  if (body === null) await new Promise((r) => setTimeout(r, 100));
}
console.log(JSON.stringify({
  crossSigningReady: await crypto.isCrossSigningReady(),
  backupTrusted: backup?.trustInfo?.trusted ?? false,
  restored: restored.imported,
  body,
}));
client.stopClient();
process.exit(0);
