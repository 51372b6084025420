// The independent peer of the file interop test: joins our encrypted room, says "prêt", then
// downloads and decrypts the files we send with its own code (WebCrypto: the SHA-256 of the
// ciphertext checked against the event's hash, then AES-CTR with the event's key and IV), checks
// what the messages say of them, and sends an encrypted file and a picture with an encrypted
// thumbnail of its own. Prints one JSON line {ok: true} or {ok: false, reason}, then exits.
import * as sdk from "matrix-js-sdk";
import { webcrypto } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const [baseUrl, userId, password, roomId, ours, filesDir] = process.argv.slice(2);
const quiet = { debug() {}, info() {}, log() {}, trace() {}, warn() {}, error: console.error, getChild() { return quiet; } };
console.debug = () => {};
const login = await sdk.createClient({ baseUrl }).loginRequest({
  type: "m.login.password", identifier: { type: "m.id.user", user: userId }, password,
});
const client = sdk.createClient({
  baseUrl, userId: login.user_id, accessToken: login.access_token, deviceId: login.device_id, logger: quiet,
});
await client.initRustCrypto({ useIndexedDB: false });
await client.startClient({ initialSyncLimit: 20 });
await new Promise((resolve) => client.once("sync", resolve));

function finish(result) {
  client.stopClient();
  console.log(JSON.stringify(result));
  process.exit(0);
}
function check(condition, reason) {
  if (!condition) finish({ ok: false, reason });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const unpadded = (bytes) => Buffer.from(bytes).toString("base64").replace(/=+$/, "");
const fromBase64 = (text) => Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64");

// Joined, and the room seen as encrypted.
await client.joinRoom(roomId);
let configured = false;
for (let i = 0; i < 300 && !configured; ++i) {
  configured = await client.getCrypto().isEncryptionEnabledInRoom(roomId);
  if (!configured) await sleep(100);
}
check(configured, "the room is not encrypted here");
const readyId = (await client.sendTextMessage(roomId, "prêt")).event_id;

function ourFile(name) {
  for (const e of client.getRoom(roomId)?.getLiveTimeline().getEvents() ?? []) {
    if (e.getSender() !== ours || e.getType() !== "m.room.message" || !e.isEncrypted()) continue;
    const c = e.getContent();
    if (c.filename === name || c.body === name) return c;
  }
  return null;
}
for (let i = 0; i < 1200 && !(ourFile("devis.pdf") && ourFile("photo.jpg")); ++i) await sleep(100);
check(ourFile("devis.pdf") && ourFile("photo.jpg"), "our files did not arrive decrypted");

async function open(description, what) {
  for (const key of ["url", "key", "iv", "hashes", "v"]) check(key in description, `${what}: no ${key}`);
  check(description.v === "v2" && description.key.alg === "A256CTR" && description.key.kty === "oct", `${what}: form`);
  const [server, id] = description.url.slice("mxc://".length).split("/");
  const response = await fetch(`${baseUrl}/_matrix/client/v1/media/download/${server}/${id}`, {
    headers: { Authorization: `Bearer ${login.access_token}` },
  });
  check(response.ok, `${what}: download ${response.status}`);
  const ciphertext = new Uint8Array(await response.arrayBuffer());
  const hash = unpadded(new Uint8Array(await webcrypto.subtle.digest("SHA-256", ciphertext)));
  check(hash === description.hashes.sha256, `${what}: the hash differs`);
  const key = await webcrypto.subtle.importKey("jwk", description.key, { name: "AES-CTR" }, false, ["decrypt"]);
  const plain = await webcrypto.subtle.decrypt(
    { name: "AES-CTR", counter: fromBase64(description.iv), length: 64 }, key, ciphertext);
  return Buffer.from(plain);
}

const pdf = readFileSync(join(filesDir, "devis.pdf"));
const doc = ourFile("devis.pdf");
check(doc.msgtype === "m.file" && !("url" in doc), "the document's form");
check(doc.body.endsWith("\n\nLe devis signé"), `the caption: ${doc.body}`);
check(doc["m.relates_to"]?.["m.in_reply_to"]?.event_id === readyId, "the reply");
check(doc.info.mimetype === "application/pdf" && doc.info.size === pdf.length, "the document's info");
check((await open(doc.file, "document")).equals(pdf), "the document's bytes");

const image = ourFile("photo.jpg");
check(image.msgtype === "m.image" && !("url" in image) && !("thumbnail_url" in image.info), "the picture's form");
check(image.info.w === 1600 && image.info.h === 800, `the picture's size ${image.info.w}×${image.info.h}`);
const picture = await open(image.file, "picture");
check(picture[0] === 0xff && picture[1] === 0xd8 && picture.length === image.info.size, "the scaled picture");
const thumb = await open(image.info.thumbnail_file, "thumbnail");
check(thumb.length === image.info.thumbnail_info.size && image.info.thumbnail_info.w === 800, "the thumbnail");

// Our own files, encrypted the way Matrix attachments are: AES-CTR with a SHA-256 of the ciphertext.
async function sealed(bytes) {
  const key = await webcrypto.subtle.generateKey({ name: "AES-CTR", length: 256 }, true, ["encrypt", "decrypt"]);
  const iv = new Uint8Array(16);
  webcrypto.getRandomValues(iv.subarray(0, 8));
  const ciphertext = new Uint8Array(await webcrypto.subtle.encrypt({ name: "AES-CTR", counter: iv, length: 64 }, key, bytes));
  const jwk = await webcrypto.subtle.exportKey("jwk", key);
  const uploaded = await client.uploadContent(Buffer.from(ciphertext), { type: "application/octet-stream" });
  return {
    url: uploaded.content_uri, v: "v2", iv: unpadded(iv),
    key: { alg: "A256CTR", ext: true, k: jwk.k, key_ops: ["encrypt", "decrypt"], kty: "oct" },
    hashes: { sha256: unpadded(new Uint8Array(await webcrypto.subtle.digest("SHA-256", ciphertext))) },
  };
}
const jsFile = Buffer.alloc(70000, 0x4a);
const jsPicture = Buffer.concat([Buffer.from("\x89PNG\r\n\x1a\n", "latin1"), Buffer.alloc(300, 1)]);
const jsThumb = Buffer.concat([Buffer.from("\x89PNG\r\n\x1a\n", "latin1"), Buffer.alloc(30, 2)]);
await client.sendMessage(roomId, {
  msgtype: "m.file", body: "js.bin", file: await sealed(jsFile), info: { mimetype: "application/octet-stream", size: jsFile.length },
});
await client.sendMessage(roomId, {
  msgtype: "m.image", body: "js.png", file: await sealed(jsPicture),
  info: { mimetype: "image/png", size: jsPicture.length, w: 4, h: 4, thumbnail_file: await sealed(jsThumb),
          thumbnail_info: { mimetype: "image/png", size: jsThumb.length, w: 2, h: 2 } },
});
await client.sendTextMessage(roomId, "fini");
finish({ ok: true });
