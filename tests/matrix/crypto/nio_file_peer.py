"""The other user of the file interoperability test: an independent client (nio with python3-olm)
in an encrypted room with our client. It downloads and decrypts the files we send (each hash
checked by nio's own attachment code, the key and IV from our file descriptions), checks what the
messages say of them, then sends two encrypted files of its own (one a picture with an encrypted
thumbnail) for our client to open.

Usage: nio_file_peer.py URL USER_ID PASSWORD ROOM_ID OUR_USER_ID FILES_DIR STORE_DIR
FILES_DIR holds the files our client sends (devis.pdf, chant.mp3, photo.jpg). Prints "NIO OK"
and exits 0 when everything crossed; exits 1 with the reason otherwise."""

import asyncio
import io
import os
import sys

from nio.crypto import decrypt_attachment, encrypt_attachment

from nio_encrypted_peer import Peer, fail, login


def check(condition, what):
    if not condition:
        fail(what)


# What nio sends: the bytes are known to the test too.
NIO_FILE = bytes(range(256)) * 400
NIO_PICTURE = b"\x89PNG\r\n\x1a\n" + bytes(200)
NIO_THUMBNAIL = b"\x89PNG\r\n\x1a\n" + bytes(50)


async def run(url, user_id, password, room_id, ours, files_dir, store_dir):
    client = await login(url, user_id, password, store_dir, "nio file peer")
    peer = Peer(client, room_id, sync_seconds=120)
    seen = peer.seen
    keys_round = peer.keys_round
    sync_until = peer.sync_until

    def ours_named(name):
        for e in seen:
            content = e.source.get("content", {})
            if e.sender == ours and e.decrypted and (content.get("filename") == name or content.get("body") == name):
                return e
        return None

    send = peer.send

    async def open_file(description, what):
        for key in ("url", "key", "iv", "hashes", "v"):
            check(key in description, "%s: no %s in %r" % (what, key, description))
        check(description["v"] == "v2", what + ": version")
        check(description["key"].get("alg") == "A256CTR" and description["key"].get("kty") == "oct", what + ": key")
        download = await client.download(description["url"])
        check(getattr(download, "body", None) is not None, "%s: download %r" % (what, download))
        # nio checks the SHA-256 of the ciphertext before it decrypts (EncryptionError otherwise).
        return decrypt_attachment(download.body, description["key"]["k"], description["hashes"]["sha256"],
                                  description["iv"])

    await keys_round()
    await sync_until(lambda: room_id in client.invited_rooms, "the invitation")
    await client.join(room_id)
    await sync_until(lambda: room_id in client.rooms and client.rooms[room_id].encrypted, "the join")
    ready_id = await send({"msgtype": "m.text", "body": "prêt"})

    # Our three files, each opened by nio.
    await sync_until(lambda: ours_named("devis.pdf") and ours_named("chant.mp3") and ours_named("photo.jpg"),
                     "our files")
    with open(os.path.join(files_dir, "devis.pdf"), "rb") as f:
        pdf = f.read()
    with open(os.path.join(files_dir, "chant.mp3"), "rb") as f:
        mp3 = f.read()
    with open(os.path.join(files_dir, "photo.jpg"), "rb") as f:
        jpeg = f.read()

    doc = ours_named("devis.pdf").source["content"]
    check(doc.get("msgtype") == "m.file", "document msgtype %r" % doc.get("msgtype"))
    check("url" not in doc, "the document's url is in clear")
    check(doc["body"].endswith("\n\nLe devis signé"), "the caption: %r" % doc["body"])
    check(doc["m.relates_to"]["m.in_reply_to"]["event_id"] == ready_id, "the reply: %r" % doc.get("m.relates_to"))
    check(doc["info"]["mimetype"] == "application/pdf" and doc["info"]["size"] == len(pdf), "document info")
    check(await open_file(doc["file"], "document") == pdf, "the document's bytes")

    sound = ours_named("chant.mp3").source["content"]
    check(sound.get("msgtype") == "m.audio", "sound msgtype %r" % sound.get("msgtype"))
    check(await open_file(sound["file"], "sound") == mp3, "the sound's bytes")

    image = ours_named("photo.jpg").source["content"]
    check(image.get("msgtype") == "m.image", "image msgtype %r" % image.get("msgtype"))
    info = image["info"]
    check("thumbnail_url" not in info and "url" not in image, "the picture's urls are in clear")
    check(info.get("w") == 1600 and info.get("h") == 800, "picture size %r" % info)
    plain = await open_file(image["file"], "picture")
    check(plain[:2] == b"\xff\xd8" and len(plain) == info["size"] and plain != jpeg, "the scaled picture")
    thumb = await open_file(info["thumbnail_file"], "thumbnail")
    check(thumb[:2] == b"\xff\xd8" and len(thumb) == info["thumbnail_info"]["size"], "the thumbnail")
    check(info["thumbnail_info"]["w"] == 800 and info["thumbnail_info"]["h"] == 400, "thumbnail size")
    check(info["thumbnail_file"]["iv"] != image["file"]["iv"], "the thumbnail shares the picture's IV")

    # nio's own files.
    async def upload(data, name):
        ciphertext, keys = encrypt_attachment(data)
        response, _ = await client.upload(io.BytesIO(ciphertext), "application/octet-stream", name,
                                          filesize=len(ciphertext))
        if not getattr(response, "content_uri", None):
            fail("upload: %r" % response)
        description = dict(keys)
        description["url"] = response.content_uri
        return description

    await send({"msgtype": "m.file", "body": "nio.bin", "file": await upload(NIO_FILE, "nio.bin"),
                "info": {"mimetype": "application/octet-stream", "size": len(NIO_FILE)}})
    await send({"msgtype": "m.image", "body": "nio.png", "file": await upload(NIO_PICTURE, "nio.png"),
                "info": {"mimetype": "image/png", "size": len(NIO_PICTURE), "w": 4, "h": 4,
                         "thumbnail_file": await upload(NIO_THUMBNAIL, "vignette.png"),
                         "thumbnail_info": {"mimetype": "image/png", "size": len(NIO_THUMBNAIL), "w": 2, "h": 2}}})
    await send({"msgtype": "m.text", "body": "fini"})
    await client.close()
    print("NIO OK", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 8:
        fail("usage: " + __doc__)
    asyncio.run(run(*sys.argv[1:]))
