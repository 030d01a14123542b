#!/usr/bin/env python3
"""The cross-encoder demo page's "rerank a list" box in headless Chromium (skips itself
without chromium and chromium-driver): one bar per passage, sorted by the /rerank score."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from browser_test import CHROMIUM, CHROMEDRIVER, Panel, tearDownModule  # noqa: E402,F401
from e2e_test import MODELS  # noqa: E402


@unittest.skipUnless(CHROMIUM and CHROMEDRIVER, "needs Debian's chromium and chromium-driver")
class RerankBox(Panel):
    MODEL = os.path.join(MODELS, "cross-encoder-fixed")
    BARS = ("return Array.from(document.querySelectorAll('#ranking .bar')).map(function (b) {"
            " return [b.getAttribute('data-label'), b.querySelector('.value').textContent,"
            " b.classList.contains('win')]; })")

    def test_one_bar_per_passage_best_first(self):
        self.open("/cross-encoding")
        passages = ["no no", "yes it is", "", "maybe", "yes yes yes"]
        self.type("input[name=text]", "is it so")
        self.assertEqual(self.edit("#passages", "\n".join(passages), "ranking", keys=False), "done")
        answer = self.answer("/rerank", {"query": "is it so", "texts": [p for p in passages if p]})
        drawn = self.driver.script(self.BARS)
        kept = [p for p in passages if p]
        self.assertEqual([b[0] for b in drawn], ["%d. %s" % (a["index"] + 1, kept[a["index"]]) for a in answer])
        self.assertEqual([b[1] for b in drawn], ["%.3f" % a["score"] for a in answer])
        self.assertEqual([b[2] for b in drawn], [True] + [False] * (len(answer) - 1))
        self.screenshot("rerank")
        # The cross-encoding field beside it keeps working.
        self.assertEqual(self.edit("#document", "is it so", "classes"), "done")
        self.assertEqual(len(self.driver.script("return document.querySelectorAll('#classes .bar')")), 1)
        # Without passages the box is empty again.
        self.put("#passages", "")
        self.driver.wait_for("return document.getElementById('ranking').getAttribute('data-state') === 'idle'")


if __name__ == "__main__":
    unittest.main()
