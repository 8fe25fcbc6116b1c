"""Tests of rpa_bot_kit: the manifest must decrypt with the run key's private half into
"name:md5;..." for exactly the files the bot wrote, with and without the cryptography package.

Run with Debian's interpreter: /usr/bin/python3 -m unittest discover -s tools/tests
"""
import base64
import hashlib
import json
import os
import sys
import tempfile
import unittest
from unittest import mock

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import rpa_bot_kit as kit  # noqa: E402

KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PKCS1_PEM = KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                          serialization.PublicFormat.PKCS1).decode()
SPKI_PEM = KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()
OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(),
                    label=None)


def decrypt(text):
    """What the plugin does with meta.crypt: Base64, then 256-byte OAEP blocks."""
    data = base64.b64decode(text, validate=True)
    assert len(data) % 256 == 0, len(data)
    return b"".join(KEY.decrypt(data[i:i + 256], OAEP) for i in range(0, len(data), 256))


def no_library(_pem):
    return None


class EncryptManifestTest(unittest.TestCase):
    def test_round_trip_both_implementations_both_key_forms(self):
        # 0 and 190 bytes fit one block; 191 and 1000 need several.
        for impl in ("library", "standard library"):
            for pem in (PKCS1_PEM, SPKI_PEM):
                for size in (0, 1, 190, 191, 1000):
                    plaintext = os.urandom(size)
                    with self.subTest(impl=impl, pem=pem.split("\n")[0], size=size):
                        if impl == "library":
                            text = kit.encrypt_manifest(pem, plaintext)
                        else:
                            with mock.patch.object(kit, "_library_encryptor", no_library):
                                text = kit.encrypt_manifest(pem, plaintext)
                        blocks = max(1, -(-size // 190))
                        self.assertEqual(len(base64.b64decode(text)), 256 * blocks)
                        self.assertEqual(decrypt(text), plaintext)

    def test_bad_keys_are_refused(self):
        cases = {
            "not pem": "hello",
            "other label": "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
            "not base64": "-----BEGIN RSA PUBLIC KEY-----\n!!!!\n-----END RSA PUBLIC KEY-----\n",
            "truncated der": "-----BEGIN RSA PUBLIC KEY-----\n" +
                             PKCS1_PEM.split("\n")[1][:40] + "\n-----END RSA PUBLIC KEY-----\n",
        }
        for name, pem in cases.items():
            with self.subTest(name), mock.patch.object(kit, "_library_encryptor", no_library):
                with self.assertRaises(kit.BotKitError):
                    kit.encrypt_manifest(pem, b"x")


class BotTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def argv(self, **extra):
        inputs = {"Public_Key": PKCS1_PEM, "Plugin_Output_Dir": self.out}
        inputs.update(extra)
        return ["app.py", base64.b64encode(json.dumps(inputs).encode()).decode()]

    def manifest(self):
        with open(os.path.join(self.out, kit.MANIFEST)) as f:
            text = decrypt(f.read()).decode()
        return dict(entry.split(":") for entry in text.split(";")) if text else {}

    def test_written_files_are_listed_with_their_digests(self):
        with kit.Bot(self.argv(name="Ada")) as bot:
            self.assertEqual(bot.input("name"), "Ada")
            self.assertIsNone(bot.input("missing"))
            bot.write_result("first")
            bot.write_result("Grüße\n")  # rewritten: the manifest has the last content
            bot.write_error(b"\x00\xff")
            bot.write_result_json({"a": [1, 2]})
        expected = {}
        for name in (kit.RESULT_TXT, kit.ERROR_TXT, kit.RESULT_JSON):
            with open(os.path.join(self.out, name), "rb") as f:
                expected[name] = hashlib.md5(f.read()).hexdigest()
        self.assertEqual(self.manifest(), expected)
        with open(os.path.join(self.out, kit.RESULT_TXT), encoding="utf-8") as f:
            self.assertEqual(f.read(), "Grüße\n")

    def test_no_files_gives_an_empty_manifest(self):
        with kit.Bot(self.argv()):
            pass
        self.assertEqual(self.manifest(), {})

    def test_an_exception_leaves_no_manifest(self):
        with self.assertRaises(RuntimeError):
            with kit.Bot(self.argv()) as bot:
                bot.write_result("partial")
                raise RuntimeError("boom")
        self.assertFalse(os.path.exists(os.path.join(self.out, kit.MANIFEST)))

    def test_bad_inputs_are_refused(self):
        def enc(value):
            return base64.b64encode(json.dumps(value).encode()).decode()

        cases = {
            "no argument": ["app.py"],
            "not base64": ["app.py", "not base64!"],
            "not an object": ["app.py", enc([1, 2])],
            "no public key": ["app.py", enc({"Plugin_Output_Dir": self.out})],
            "no output dir": ["app.py", enc({"Public_Key": PKCS1_PEM})],
        }
        for name, argv in cases.items():
            with self.subTest(name), self.assertRaises(kit.BotKitError):
                kit.Bot(argv)

    def test_names_that_would_break_the_manifest_are_refused(self):
        for name in ("a:b", "a;b", "dir/Result.txt"):
            with self.subTest(name), self.assertRaises(kit.BotKitError):
                kit.manifest_plaintext({name: "0" * 32})


if __name__ == "__main__":
    unittest.main()
