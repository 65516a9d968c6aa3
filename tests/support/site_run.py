"""What the tests that run the binary over a site tree share: the sample
PHP, the environment, a scratch directory with a site and an output folder."""

import base64
import os
import shutil
import tempfile
import unittest

EXE = os.environ["MALVORN_EXE"]
IS_ROOT = os.geteuid() == 0
OWNER = 4242  # a site user's uid, for files made by root

PAYLOAD = base64.b64encode(b"$u='http://evil.example/c2';" * 6)
CLEAN_PHP = (b"<?php\n// Site header\nfunction greet($name) {\n"
             b"    return 'Hello, ' . htmlspecialchars($name);\n}\necho greet('world');\n")
EVAL_BLOCK = b"<?php eval(base64_decode('" + PAYLOAD + b"')); ?>\n"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_COLOR", "MALVORN_LOG", "CLOUD_TOKEN", "ZENTRAX_BUILD_PATH")}
    env["NO_COLOR"] = "1"
    env.update(extra)
    return env


def rmtree(root):
    """Also when a test left a directory without write permission."""
    for dirpath, _, _ in os.walk(root):
        if not os.path.islink(dirpath):
            os.chmod(dirpath, 0o755)
    shutil.rmtree(root, True)


class SiteCase(unittest.TestCase):
    """self.site (made by the test), self.out with a login.defs that makes
    OWNER an ordinary user, and self.env for the binary."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="malvorn-run-")
        self.addCleanup(rmtree, self.dir)
        self.site = os.path.join(self.dir, "site")
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)
        defs = os.path.join(self.out, "login.defs")
        with open(defs, "w") as f:
            f.write("UID_MIN 1000\n" if IS_ROOT else "UID_MIN 1\n")
        self.env = clean_env(KESTRION_LOGIN_DEFS_PATH=defs)

    def o(self, name):
        return os.path.join(self.out, name)
