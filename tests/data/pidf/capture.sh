#!/usr/bin/env bash
# Re-makes the kamailio-*.xml presence bodies of this folder against a local kamailio (see
# README.md): starts kamailio on 127.0.0.1 with kamailio-capture.cfg.in (the tests' presence fragment), publishes a
# PIDF document per status and keeps the body of the NOTIFY kamailio sends a subscriber.
# The baresip and linphone files were captured by hand; README.md says how.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
port=$((20000 + RANDOM % 20000))
mkdir "$work/db"
for t in version presentity active_watchers watchers xcap pua; do
  cp /usr/share/kamailio/dbtext/kamailio/$t "$work/db/"
done
sed -e "s|@PORT@|$port|g" -e "s|@DB@|$work/db|g" \
  "$here/kamailio-capture.cfg.in" >"$work/k.cfg"
kamailio -DD -E -f "$work/k.cfg" -P "$work/pid" >"$work/log" 2>&1 &
kpid=$!
trap 'kill -TERM $kpid 2>/dev/null || true; wait $kpid 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 1
python3 - "$port" "$here" <<'PY'
import random, socket, sys
port, out = int(sys.argv[1]), sys.argv[2]
server = ("127.0.0.1", port)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(3)
me = "127.0.0.1:%d" % s.getsockname()[1]
NOTES = {0: "Gone home", 1: "Around", 2: "Lunch", 3: "Do not disturb", 4: "In a call"}
ACT = {0: "<rpid:activities><rpid:unknown/></rpid:activities>", 1: "",
       2: "<rpid:activities><rpid:away/></rpid:activities>",
       3: "<rpid:activities><rpid:busy/></rpid:activities>",
       4: "<rpid:activities><rpid:on-the-phone/><rpid:busy/></rpid:activities>"}

def pidf(user, status):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<presence xmlns="urn:ietf:params:xml:ns:pidf"',
             '    xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"',
             '    xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid"',
             '    entity="sip:%s@127.0.0.1">' % user,
             '  <tuple id="zuna">',
             '    <status><basic>%s</basic></status>' % ("closed" if status == 0 else "open"),
             '    <rpid:relationship><rpid:self/></rpid:relationship>',
             '    <rpid:service-class><rpid:electronic/></rpid:service-class>',
             '    <contact priority="0.8">sip:%s@127.0.0.1</contact>' % user,
             '  </tuple>', '  <dm:person id="p1">',
             '    <rpid:note>%s</rpid:note>' % NOTES[status], '    ' + ACT[status],
             '  </dm:person>', '</presence>']
    return "\r\n".join(lines)

def request(method, user, extra, body=b""):
    tag = "%08x" % random.getrandbits(32)
    cid = "%016x@capture" % random.getrandbits(64)
    msg = ("%s sip:%s@127.0.0.1:%d SIP/2.0\r\n"
           "Via: SIP/2.0/UDP %s;branch=z9hG4bK%08x;rport\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:watcher@127.0.0.1>;tag=%s\r\n"
           "To: <sip:%s@127.0.0.1>\r\nCall-ID: %s\r\nCSeq: 1 %s\r\n"
           "Contact: <sip:watcher@%s>\r\n%sContent-Length: %d\r\n\r\n" %
           (method, user, port, me, random.getrandbits(32), tag, user, cid, method, me, extra,
            len(body))).encode() + body
    s.sendto(msg, server)

def receive():
    data, _ = s.recvfrom(65535)
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode(), body

def answer(head):
    vias = [l for l in head.split("\r\n") if l.lower().startswith(("via:", "v:", "from:", "f:",
                                                                     "to:", "t:", "call-id:",
                                                                     "i:", "cseq:"))]
    s.sendto(("SIP/2.0 200 OK\r\n" + "\r\n".join(vias) + "\r\nContent-Length: 0\r\n\r\n").encode(),
             server)

def notify_body(user):
    request("SUBSCRIBE", user, "Event: presence\r\nAccept: application/pidf+xml\r\nExpires: 0\r\n")
    while True:
        head, body = receive()
        if head.startswith("NOTIFY"):
            answer(head)
            return body

for status in range(5):
    user = "status%d" % status
    request("PUBLISH", user, "Event: presence\r\nExpires: 3600\r\n"
            "Content-Type: application/pidf+xml\r\n", pidf(user, status).encode())
    head, _ = receive()
    assert head.startswith("SIP/2.0 200"), head
    open("%s/kamailio-notify-%d.xml" % (out, status), "wb").write(notify_body(user))
open("%s/kamailio-notify-pending.xml" % out, "wb").write(notify_body("nobody"))
PY
echo "captured into $here"
