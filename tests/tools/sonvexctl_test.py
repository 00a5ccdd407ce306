#!/usr/bin/env python3
"""sonvexctl against a fake device on 127.0.0.1: paging, echo form, level commands, failures."""
import importlib.util
import json
import os
import socket
import threading
import unittest

spec = importlib.util.spec_from_file_location("sonvexctl", os.environ.get(
    "SONVEXCTL", os.path.join(os.path.dirname(__file__), "../../tools/sonvexctl.py")))
ctl = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ctl)


class FakeDevice(threading.Thread):
    """Answers as the daemon does: the request with its brace replaced by ",", then result and data."""

    def __init__(self, count=23, page=5):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.count, self.page = count, page
        self.requests = []
        self.drop_first = 0
        self.stop = False

    def run(self):
        self.sock.settimeout(0.05)
        while not self.stop:
            try:
                data, src = self.sock.recvfrom(2000)
            except socket.timeout:
                continue
            self.requests.append(data)
            if self.drop_first:
                self.drop_first -= 1
                continue
            text = data.decode()
            if text[:4].isdigit():
                self.sock.sendto(data, src)  # level command: echoed unchanged
                continue
            req = json.loads(text)
            head = text[:-1] + ","
            if req["ops"] == "getAllRxCh":
                start = int(req["idStart"], 0)
                if start < 0:
                    ans = head + '"result":"fail","reason":"invalid idStart"}'
                else:
                    ids = list(range(start, min(self.count, start + self.page)))
                    arr = ",".join('{"id":"%d","rtpChId":"%d"}' % (i, i + 100) for i in ids)
                    ans = head + '"result":"succ","arr":[%s],"idNext":"%d"}' % (arr, ids[-1] + 1 if ids else start)
            elif req["ops"] == "clrRxCh":
                ans = head + '"result":"fail","reason":"invalid dstChId"}'
            elif req["ops"] == "unknown":
                continue  # no answer, as the daemon
            else:
                ans = head + '"result":"succ"}'
            self.sock.sendto(ans.encode(), src)


class SonvexctlTest(unittest.TestCase):
    def setUp(self):
        self.dev = FakeDevice()
        self.dev.start()
        self.c = ctl.Controller("127.0.0.1", self.dev.port, timeout=0.3, retries=1)

    def tearDown(self):
        self.dev.stop = True
        self.dev.join()

    def test_paging_collects_every_page_once(self):
        for count, page in ((23, 5), (20, 5), (0, 5), (1, 64)):
            with self.subTest(count=count, page=page):
                self.dev.count, self.dev.page = count, page
                self.dev.requests.clear()
                ans, items = ctl.Controller.list_all(self.c, "getAllRxCh")
                self.assertEqual([int(ctl.get(i, "id")) for i in items], list(range(count)))
                # one request per page plus the empty one at the end
                self.assertEqual(len(self.dev.requests), -(-count // page) + 1)
                # a known count saves the last request
                self.dev.requests.clear()
                if count:
                    self.c.list_all("getAllRxCh", count=count)
                    self.assertEqual(len(self.dev.requests), -(-count // page))

    def test_values_go_as_decimal_text_and_end_in_the_brace(self):
        self.c.request({"ops": "setDscp", "dscp": 46, "sdp": {"chNum": 2}, "arr": [0, 1]})
        sent = self.dev.requests[-1]
        self.assertEqual(sent, b'{"ops":"setDscp","dscp":"46","sdp":{"chNum":"2"},"arr":["0","1"]}')

    def test_failure_reason_and_exit_status(self):
        ans = self.c.request({"ops": "clrRxCh", "dstChId": 70})
        self.assertEqual(ctl.get(ans, "result"), "fail")
        self.assertEqual(ctl.get(ans, "reason"), "invalid dstChId")
        self.assertEqual(ctl.main(["-H", "127.0.0.1", "-p", str(self.dev.port), "-t", "0.3",
                                   "send", '{"ops":"clrRxCh","dstChId":"70"}']), 1)
        ans = self.c.request({"ops": "getAllRxCh", "idStart": -1})
        self.assertEqual(ctl.get(ans, "reason"), "invalid idStart")

    def test_no_answer_is_a_timeout_with_retries(self):
        self.dev.requests.clear()
        with self.assertRaises(ctl.NoAnswer):
            self.c.request({"ops": "unknown"})
        self.assertEqual(len(self.dev.requests), 2)
        self.assertEqual(ctl.main(["-H", "127.0.0.1", "-p", str(self.dev.port), "-t", "0.2", "-r", "0",
                                   "send", '{"ops":"unknown"}']), 2)

    def test_lost_answer_is_covered_by_a_retry(self):
        self.dev.drop_first = 1
        ans = self.c.request({"ops": "setDevName", "name": "x"})
        self.assertEqual(ctl.get(ans, "result"), "succ")

    def test_level_commands_are_echoed(self):
        for what, text in (("tx-gain-up", b"33301"), ("rx-mute", b"55500"), ("8880", b"88803")):
            with self.subTest(what=what):
                code = ctl.LEVEL_CODES.get(what, what)
                self.assertTrue(self.c.level(code, int(text[4:])))
                self.assertEqual(self.dev.requests[-1], text)

    def test_too_long_request_is_refused_before_sending(self):
        with self.assertRaises(ValueError):
            ctl.encode({"ops": "setCustomStr", "str": "x" * 1500})
        self.assertEqual(len(ctl.encode({"ops": "setCustomStr", "str": "x" * (1499 - 31)})), 1499)


if __name__ == "__main__":
    unittest.main()
