#!/usr/bin/env python3
"""The player-row overlay in headless Chromium: the real helper, paired with the real game service,
serves the page; the host changes the table on the console's API, and the page must show it (seats,
names as text, the speaker, who is out) within a bounded wait. Writes overlay.png."""

import sys
import unittest

import browser_harness as harness

# What the page looks like right now: each seat as drawn, with the look the stylesheet gives it.
READ_ROW = """
const row = document.getElementById("player-row");
return {
    layout: document.body.getAttribute("data-layout"),
    shown: !row.hidden && getComputedStyle(row).display !== "none",
    markup: row.querySelectorAll("img, b, script").length,
    players: Array.from(row.children).map((item) => {
        const seat = item.querySelector(".seat");
        return {
            seat: seat.textContent,
            name: item.querySelector(".name").textContent,
            speaking: getComputedStyle(seat).boxShadow.includes("255, 211, 107"),
            out: Number(getComputedStyle(item).opacity) < 1,
        };
    }),
};
"""

# The helper refuses a layout it does not serve at launch, so the page can only meet one when it and
# the helper come from different builds. To show the page such an answer, the test rewrites the
# layout of the real answer inside the page's own fetch.
LAYOUT_REWRITE = """
const realFetch = window.fetch.bind(window);
window.fetch = (input, init) => realFetch(input, init).then((response) => {
    if (!window.vtLayout || !String(input).includes("players.json"))
        return response;
    return response.json().then((data) => {
        data.layout = window.vtLayout;
        return new Response(JSON.stringify(data), {status: response.status, headers: response.headers});
    });
});
"""

# Would set window.vt if the page ever took a name as HTML (names are at most 32 characters).
MARKUP_NAME = "<img src=x onerror=top.vt=1>"

# Each row is the whole table the host saves, one change after the other.
TABLES = [
    ("players added", [
        {"seat": 4, "name": "Григорий"}, {"seat": 1, "name": "Анна"}, {"seat": 2, "name": "Борис"},
        {"seat": 3, "name": "Вера"}, {"seat": 5, "name": "Дарья"}]),
    ("renamed", [
        {"seat": 1, "name": "Анна"}, {"seat": 2, "name": "Борис"}, {"seat": 3, "name": "Вера"},
        {"seat": 4, "name": "Гриша"}, {"seat": 5, "name": "Дарья"}]),
    ("speaking", [
        {"seat": 1, "name": "Анна"}, {"seat": 2, "name": "Борис", "speaking": True},
        {"seat": 3, "name": "Вера"}, {"seat": 4, "name": "Гриша"}, {"seat": 5, "name": "Дарья"}]),
    ("out", [
        {"seat": 1, "name": "Анна"}, {"seat": 2, "name": "Борис", "speaking": True},
        {"seat": 3, "name": "Вера"}, {"seat": 4, "name": "Гриша"},
        {"seat": 5, "name": "Дарья", "in": False}]),
    ("a name that looks like markup", [
        {"seat": 1, "name": "Анна"}, {"seat": 3, "name": "Вера", "speaking": True},
        {"seat": 4, "name": "Гриша"}, {"seat": 5, "name": "Дарья", "in": False},
        {"seat": 9, "name": MARKUP_NAME}]),
    ("removed", [
        {"seat": 3, "name": "Вера", "speaking": True}, {"seat": 5, "name": "Дарья", "in": False}]),
    ("everyone removed", []),
]

# The overlay picture is taken once the table has a speaker and a player out.
SCREENSHOT_AFTER = "out"


def expected_row(table):
    players = [{"seat": str(player["seat"]), "name": player["name"],
                "speaking": player.get("speaking", False), "out": not player.get("in", True)}
               for player in sorted(table, key=lambda player: player["seat"])]
    return {"layout": "player-row-v1", "shown": bool(players), "markup": 0, "players": players}


class OverlayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.GameService()
        cls.helper = harness.Helper(cls.service.base)
        cls.helper.announce()
        if not harness.pair_through_api(cls.service, cls.helper):
            raise AssertionError(f"the helper did not pair: {cls.helper.stderr_text()}")
        cls.browser = harness.chromium(1280, 720)
        # Transparent where the page is, as OBS composites it over the camera.
        cls.browser.execute_cdp_cmd("Emulation.setDefaultBackgroundColorOverride",
                                    {"color": {"r": 0, "g": 0, "b": 0, "a": 0}})
        cls.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": LAYOUT_REWRITE})
        cls.browser.get(cls.helper.page_url())

    @classmethod
    def tearDownClass(cls):
        harness.close_browser(cls.browser)
        cls.helper.stop()
        cls.service.stop()

    def row(self):
        return self.browser.execute_script(READ_ROW)

    def save_players(self, table):
        answer, status = self.service.api("/console/api/players", {"players": table})
        self.assertEqual(status, 200, answer)

    def wait_for_row(self, expected, what):
        """Waits (bounded) until the page shows `expected`; reports how long the page took."""
        last = {}

        def matches():
            nonlocal last
            last = self.row()
            return last == expected

        shown, elapsed = harness.wait_for(matches)
        print(f"overlay: {what}: shown after {elapsed * 1000:.0f} ms")
        self.assertTrue(shown, f"{what}: the page shows {last}, not {expected}")

    def test_the_row_follows_the_table(self):
        # An empty table hides the row.
        self.save_players([])
        self.wait_for_row(expected_row([]), "no players")
        for what, table in TABLES:
            with self.subTest(what):
                self.save_players(table)
                self.wait_for_row(expected_row(table), what)
                if what == SCREENSHOT_AFTER:
                    harness.save_screenshot(self.browser, "overlay.png")
        # The name that looked like markup was shown as text and ran nothing.
        self.assertIsNone(self.browser.execute_script("return window.vt === undefined ? null : window.vt;"))
        # Players make no proposal for the broadcast.
        self.assertEqual([m for m in self.helper.messages if m.get("type") == "propose"], [])

    def test_a_full_table_stays_on_the_page(self):
        # Twenty seats, each with a long name: every seat and name inside the 1280 x 720 page.
        table = [{"seat": seat, "name": f"Игрок с длинным именем {seat}"} for seat in range(1, 21)]
        self.save_players(table)
        self.wait_for_row(expected_row(table), "twenty players")
        outside = self.browser.execute_script("""
            return [...document.querySelectorAll('.player')].map((player) => {
                const box = player.getBoundingClientRect();
                return {seat: player.textContent, left: box.left, right: box.right, top: box.top,
                        bottom: box.bottom};
            }).filter((box) => box.left < 0 || box.right > 1280 || box.top < 0 || box.bottom > 720);""")
        self.assertEqual(outside, [], "seats outside the page")
        harness.save_screenshot(self.browser, "overlay-twenty.png")

    def test_an_unknown_layout_hides_the_row(self):
        table = [{"seat": 1, "name": "Анна", "speaking": True}, {"seat": 2, "name": "Борис"}]
        self.save_players(table)
        self.wait_for_row(expected_row(table), "a table to hide")
        # The page draws player-row-v1 only; another layout's data must not be drawn as if it were.
        self.browser.execute_script('window.vtLayout = "player-row-v2";')
        self.addCleanup(self.browser.execute_script, "window.vtLayout = null;")
        self.wait_for_row({"layout": "player-row-v1", "shown": False, "markup": 0, "players": []},
                          "unknown layout")
        self.browser.execute_script("window.vtLayout = null;")
        self.wait_for_row(expected_row(table), "its own layout again")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(verbosity=2, exit=False).result.wasSuccessful() else 1)
