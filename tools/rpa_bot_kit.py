"""rpa_bot_kit: the bot's side of the RPA plugin's bot contract, in one file.

A bot is a Python script that the plugin runs as ``python app.py INPUTS``. INPUTS is the
Base64 of a JSON object holding the task's named inputs plus two keys the plugin adds:

  "Public_Key"         the run's public key (PEM, "RSA PUBLIC KEY")
  "Plugin_Output_Dir"  the folder the bot writes its results into

The plugin returns at most three files from that folder, and only those that the manifest
"meta.crypt" lists with their MD5 digest:

  "result.json"   structured result   -> "executionMessages"
  "Result.txt"    text result         -> "result"
  "Error.txt"     error report        -> "error"

The manifest's plaintext is "name:md5;name:md5" (hexadecimal digests), encrypted with
RSA-OAEP (SHA-256, empty label) under "Public_Key" in blocks of the key's size, the blocks
joined and written as Base64. This module does all of that:

    import rpa_bot_kit

    with rpa_bot_kit.Bot() as bot:            # reads sys.argv[1]
        name = bot.input("name", "world")
        bot.write_result("Hello, %s" % name)  # Result.txt
        bot.write_result_json({"greeted": name})
    # leaving the block without an exception writes meta.crypt

Only the standard library is needed. When the "cryptography" package is importable it does
the encryption; otherwise a standard-library RSA-OAEP encryption is used (a bot environment
need not carry that package). Errors (bad inputs, a file that cannot be written) raise
``BotKitError`` or the OS error; a bot that fails should exit with a non-zero status, which the
plugin reports with the bot's error output.
"""

import base64
import hashlib
import json
import os
import sys

RESULT_JSON = "result.json"
RESULT_TXT = "Result.txt"
ERROR_TXT = "Error.txt"
MANIFEST = "meta.crypt"
RESULT_FILES = (RESULT_JSON, RESULT_TXT, ERROR_TXT)

PUBLIC_KEY_INPUT = "Public_Key"
OUTPUT_DIR_INPUT = "Plugin_Output_Dir"

__all__ = ["Bot", "BotKitError", "read_inputs", "manifest_plaintext", "encrypt_manifest",
           "write_manifest", "RESULT_JSON", "RESULT_TXT", "ERROR_TXT", "MANIFEST"]


class BotKitError(Exception):
    """The bot's inputs or files do not meet the contract."""


def read_inputs(argv=None):
    """The inputs object from the first script argument (Base64 of JSON)."""
    argv = sys.argv if argv is None else argv
    if len(argv) < 2:
        raise BotKitError("no inputs argument: the plugin runs the bot as 'python app.py INPUTS'")
    try:
        inputs = json.loads(base64.b64decode(argv[1], validate=True))
    except (ValueError, TypeError) as e:
        raise BotKitError("inputs are not Base64 of a JSON object: %s" % e) from None
    if not isinstance(inputs, dict):
        raise BotKitError("inputs are not a JSON object")
    for key in (PUBLIC_KEY_INPUT, OUTPUT_DIR_INPUT):
        if not isinstance(inputs.get(key), str) or not inputs[key]:
            raise BotKitError("input %r is missing" % key)
    return inputs


def manifest_plaintext(digests):
    """"name:md5;name:md5" for a mapping of file name to hexadecimal MD5 digest."""
    for name in digests:
        if ":" in name or ";" in name or "/" in name or "\\" in name:
            raise BotKitError("a result file name must be a bare name: %r" % name)
    return ";".join("%s:%s" % (name, digests[name]) for name in sorted(digests))


def encrypt_manifest(public_key_pem, plaintext):
    """Base64 of the RSA-OAEP-SHA-256 blocks of plaintext (bytes or text) under the key."""
    if isinstance(plaintext, str):
        plaintext = plaintext.encode("utf-8")
    n, e = _read_public_key(public_key_pem)
    k = (n.bit_length() + 7) // 8
    piece = k - 2 * _HASH_SIZE - 2
    if piece <= 0:
        raise BotKitError("public key too small for OAEP with SHA-256")
    encrypt = _library_encryptor(public_key_pem) or (lambda m: _oaep_encrypt(n, e, k, m))
    chunks = [plaintext[i:i + piece] for i in range(0, len(plaintext), piece)] or [b""]
    return base64.b64encode(b"".join(encrypt(c) for c in chunks)).decode("ascii")


def write_manifest(output_dir, public_key_pem, names):
    """Writes meta.crypt listing the named files of output_dir with their current digests."""
    digests = {}
    for name in names:
        with open(os.path.join(output_dir, name), "rb") as f:
            digests[name] = hashlib.md5(f.read()).hexdigest()
    text = encrypt_manifest(public_key_pem, manifest_plaintext(digests))
    _write(os.path.join(output_dir, MANIFEST), text.encode("ascii"))


class Bot:
    """One bot run: its inputs, its result files and, at the end, its manifest."""

    def __init__(self, argv=None):
        self.inputs = read_inputs(argv)
        self.output_dir = self.inputs[OUTPUT_DIR_INPUT]
        self.public_key = self.inputs[PUBLIC_KEY_INPUT]
        self._written = []

    def input(self, name, default=None):
        """A named input of the task, or default."""
        return self.inputs.get(name, default)

    def write_result(self, content):
        """Result.txt from text (UTF-8) or bytes."""
        self._write_file(RESULT_TXT, content)

    def write_error(self, content):
        """Error.txt from text (UTF-8) or bytes."""
        self._write_file(ERROR_TXT, content)

    def write_result_json(self, value):
        """result.json holding value as JSON."""
        self._write_file(RESULT_JSON, json.dumps(value, ensure_ascii=False))

    def finish(self):
        """Writes meta.crypt for every result file written so far (an empty list is valid)."""
        write_manifest(self.output_dir, self.public_key, self._written)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.finish()
        return False

    def _write_file(self, name, content):
        if isinstance(content, str):
            content = content.encode("utf-8")
        _write(os.path.join(self.output_dir, name), content)
        if name not in self._written:
            self._written.append(name)


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ------------------------------------------------------------------ RSA-OAEP (RFC 8017)

_HASH_SIZE = hashlib.sha256().digest_size


def _library_encryptor(public_key_pem):
    """An encryption function from the "cryptography" package, or None without it."""
    try:
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import padding
    except ImportError:
        return None
    key = serialization.load_pem_public_key(public_key_pem.encode("ascii"))
    oaep = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()),
                        algorithm=hashes.SHA256(), label=None)
    return lambda m: key.encrypt(m, oaep)


def _read_public_key(pem):
    """(modulus, exponent) of an "RSA PUBLIC KEY" (PKCS#1) or "PUBLIC KEY" (SPKI) PEM block."""
    lines = [l.strip() for l in pem.strip().splitlines()]
    if len(lines) < 3 or not lines[0].startswith("-----BEGIN ") or \
            not lines[-1].startswith("-----END "):
        raise BotKitError("Public_Key is not a PEM block")
    label = lines[0][len("-----BEGIN "):].rstrip("-")
    try:
        der = base64.b64decode("".join(lines[1:-1]), validate=True)
    except ValueError:
        raise BotKitError("Public_Key PEM body is not Base64") from None
    if label == "PUBLIC KEY":
        spki, _ = _der(der, 0, 0x30)
        pos = _der(spki, 0, 0x30)[1]  # AlgorithmIdentifier, skipped
        bits, _ = _der(spki, pos, 0x03)
        der = bits[1:]  # leading count of unused bits
    elif label != "RSA PUBLIC KEY":
        raise BotKitError("Public_Key has the label %r" % label)
    seq, _ = _der(der, 0, 0x30)
    n, pos = _der(seq, 0, 0x02)
    e, _ = _der(seq, pos, 0x02)
    return int.from_bytes(n, "big"), int.from_bytes(e, "big")


def _der(data, pos, tag):
    """The content of the DER element of the given tag at pos, and the position after it."""
    if pos + 2 > len(data) or data[pos] != tag:
        raise BotKitError("Public_Key is not an RSA public key")
    size, pos = data[pos + 1], pos + 2
    if size & 0x80:
        count = size & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise BotKitError("Public_Key is not an RSA public key")
        size, pos = int.from_bytes(data[pos:pos + count], "big"), pos + count
    if pos + size > len(data):
        raise BotKitError("Public_Key is not an RSA public key")
    return data[pos:pos + size], pos + size


def _mgf1(seed, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:length]


def _oaep_encrypt(n, e, k, message):
    h = _HASH_SIZE
    if len(message) > k - 2 * h - 2:
        raise BotKitError("message too long for one OAEP block")
    db = hashlib.sha256(b"").digest() + b"\x00" * (k - len(message) - 2 * h - 2) + b"\x01" + message
    seed = os.urandom(h)
    masked_db = bytes(a ^ b for a, b in zip(db, _mgf1(seed, k - h - 1)))
    masked_seed = bytes(a ^ b for a, b in zip(seed, _mgf1(masked_db, h)))
    em = int.from_bytes(b"\x00" + masked_seed + masked_db, "big")
    return pow(em, e, n).to_bytes(k, "big")
