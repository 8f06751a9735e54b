#!/usr/bin/env bash
# A manual check, not part of CI: Wireshark's AMS dissector (Debian's tshark)
# decodes the frames of device notifications (Add 6, Delete 7 and the
# device's Device Notification 8) that the end-to-end notification tests put
# on the loopback, with no malformed packet. Needs dumpcap's right to capture
# on lo and a built preset linux:
#   bash scripts/tshark-notifications.sh [capture-file]
set -uo pipefail
cd "$(dirname "$0")/.."
CAPTURE=${1:-/tmp/orvante-notifications.pcapng}
command -v tshark >/dev/null && command -v dumpcap >/dev/null || {
  echo "tshark-notifications: tshark and dumpcap are needed (apt-get install -y tshark)"; exit 2; }
rm -f "$CAPTURE"
dumpcap -q -i lo -f tcp -w "$CAPTURE" 2>/dev/null &
DUMPCAP=$!
sleep 2
build/linux/e2e_tests --gtest_filter='Notifications.*' >/dev/null 2>&1
TESTS=$?
sleep 1
kill -INT "$DUMPCAP"
wait "$DUMPCAP"
# Every TCP port of the capture is the simulator's or the driver's side of one
# connection: decode them all as AMS.
DECODE=()
for p in $(tshark -r "$CAPTURE" -T fields -e tcp.srcport -e tcp.dstport 2>/dev/null | tr '\t' '\n' | sort -un); do
  DECODE+=(-d "tcp.port==$p,ams")
done
count() { tshark -r "$CAPTURE" "${DECODE[@]}" -Y "$1" 2>/dev/null | wc -l; }
ADDS=$(count 'ams.cmdid==6')
DELETES=$(count 'ams.cmdid==7')
NOTIFICATIONS=$(count 'ams.cmdid==8')
MALFORMED=$(count '_ws.malformed')
echo "tests exit $TESTS; frames decoded: Add $ADDS, Delete $DELETES, Device Notification $NOTIFICATIONS; malformed $MALFORMED"
[ "$TESTS" -eq 0 ] && [ "$ADDS" -gt 0 ] && [ "$DELETES" -gt 0 ] && [ "$NOTIFICATIONS" -gt 0 ] && [ "$MALFORMED" -eq 0 ]
