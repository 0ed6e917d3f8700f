#!/usr/bin/env python3
"""Evaluates a proxy auto-config script with pacparser (a JavaScript engine
of its own, with the usual PAC helper functions), FindProxyForURL once per
host.

Usage: pac_eval.py SCRIPT.pac [HOSTS.json]

HOSTS (a file, or standard input when not given) is a JSON list of host
names; the answers are printed as a JSON list in the same order. Exits 3
when the pacparser module is missing, 1 when the script does not load, 2 on
bad arguments.
"""
import json
import sys
import warnings


def url_of(host):
    # Bare IPv6 addresses go in brackets, as in any URL.
    return "http://[%s]/" % host if ":" in host else "http://%s/" % host


def main():
    if len(sys.argv) not in (2, 3):
        print("uso: pac_eval.py SCRIPT.pac [HOSTS.json]", file=sys.stderr)
        return 2
    # Older releases of the module warn about their own source on import.
    warnings.simplefilter("ignore", SyntaxWarning)
    try:
        import pacparser
    except ImportError:
        print("falta el módulo pacparser", file=sys.stderr)
        return 3
    with open(sys.argv[1], encoding="utf-8") as f:
        script = f.read()
    if len(sys.argv) == 3:
        with open(sys.argv[2], encoding="utf-8") as f:
            hosts = json.load(f)
    else:
        hosts = json.load(sys.stdin)
    pacparser.init()
    try:
        try:
            pacparser.parse_pac_string(script)
        except Exception as e:  # the module raises a bare Exception
            print("el script no carga: %s" % e, file=sys.stderr)
            return 1
        answers = [pacparser.find_proxy(url_of(h), h) for h in hosts]
    finally:
        pacparser.cleanup()
    print(json.dumps(answers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
