#!/usr/bin/env python3
"""Independent check of stored password texts with hashlib.

  pbkdf2_oracle.py make HEXPASSWORD SALT ITERATIONS   prints a stored text
  pbkdf2_oracle.py verify HEXPASSWORD STORED          exit 0 on match, 1 otherwise
"""
import hashlib
import hmac
import sys


def derive(password: bytes, salt: str, iterations: int) -> str:
    return hashlib.pbkdf2_hmac("sha256", password, salt.encode(), iterations, 32).hex()


def main() -> int:
    mode, password = sys.argv[1], bytes.fromhex(sys.argv[2])
    if mode == "make":
        salt, iterations = sys.argv[3], int(sys.argv[4])
        print(f"pbkdf2:sha256:{iterations}${salt}${derive(password, salt, iterations)}")
        return 0
    stored = sys.argv[3]
    method, rest = stored.rsplit(":", 1)[0], stored.split(":", 2)[2]
    iterations, salt, digest = rest.split("$")
    if method != "pbkdf2:sha256" or len(stored) != 98:
        return 1
    return 0 if hmac.compare_digest(derive(password, salt, int(iterations)), digest) else 1


if __name__ == "__main__":
    sys.exit(main())
