#!/usr/bin/env python3
"""The host's console in headless Chromium against the real game service, with the real helper as
the broadcast: log in with the host token, pair the helper by the code its dock shows, start the
night with a click. The service's game must change and the helper must follow with its proposals;
the console must show what the broadcast did. Writes console.png."""

import sys
import time
import unittest

from selenium.webdriver.common.by import By

import browser_harness as harness


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One browser for both: each test's service has a port of its own, so a page's session
        # storage (the host token) is never shared between them.
        cls.browser = harness.chromium(1280, 1000)

    @classmethod
    def tearDownClass(cls):
        harness.close_browser(cls.browser)

    def setUp(self):
        self.service = harness.GameService()
        self.addCleanup(self.service.stop)
        self.helper = harness.Helper(self.service.base)
        self.addCleanup(self.helper.stop)
        self.helper.announce()

    def find(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def wait_for_page(self, condition, what):
        """Waits (bounded) until condition() holds in the page; reports how long it took."""
        found, elapsed = harness.wait_for(condition)
        print(f"console: {what} after {elapsed * 1000:.0f} ms")
        self.assertTrue(found, f"{what}: not within {harness.WAIT_S:.0f} s; status: {self.find('status').text!r}")

    def logged_in(self):
        return self.find("main").is_displayed() and not self.find("token-panel").is_displayed()

    def test_log_in(self):
        rows = [
            # The address the service printed, opened in the tab that already shows the console
            # asking for a token (as after a restart of the service): only the fragment differs, so
            # the browser loads no page. The page must drop the token from the address bar.
            ("printed address", self.service.console_url, None, True),
            ("token typed in", self.service.base + "/console", self.service.token, True),
            ("wrong token", self.service.base + "/console", "0" * 64, False),
        ]
        for what, address, typed, accepted in rows:
            with self.subTest(what):
                self.browser.get(self.service.base + "/console")
                self.browser.execute_script("sessionStorage.clear();")
                self.browser.get(address)
                if typed is not None:
                    self.wait_for_page(lambda: self.find("token-panel").is_displayed(), f"{what}: asks for a token")
                    self.find("token-input").send_keys(typed)
                    self.find("token-form").find_element(By.CSS_SELECTOR, "button[type=submit]").click()
                if accepted:
                    self.wait_for_page(self.logged_in, f"{what}: logged in")
                    self.assertEqual(self.find("status").text, "На связи.")
                    self.assertNotIn(self.service.token, self.browser.current_url)
                else:
                    self.wait_for_page(lambda: self.find("status").text == "Нет доступа: неверный токен ведущего.",
                                       f"{what}: refused")
                    self.assertTrue(self.find("token-panel").is_displayed())
                    self.assertFalse(self.find("main").is_displayed())

    def test_pair_and_run_the_night(self):
        table = [{"seat": 1, "name": "Анна"}, {"seat": 2, "name": "Борис", "speaking": True},
                 {"seat": 3, "name": "Вера"}, {"seat": 4, "name": "Гриша", "in": False}]
        self.assertEqual(self.service.api("/console/api/players", {"players": table})[1], 200)
        self.browser.get(self.service.console_url)
        self.wait_for_page(self.logged_in, "logged in")
        self.assertEqual(self.browser.execute_script(
            "return Array.from(document.getElementById('players').rows, (row) =>"
            " Array.from(row.querySelectorAll('input'), (input) =>"
            "  input.type === 'checkbox' ? input.checked : input.value));"),
            [[str(player["seat"]), player["name"], player.get("in", True), player.get("speaking", False)]
             for player in table])

        # The operator reads the code off the dock; the console lists it as waiting.
        code = self.helper.user_code()
        self.wait_for_page(lambda: code in self.find("codes").text, "the waiting code listed")
        self.find("user-code").send_keys(code)
        self.find("pair-name").send_keys("Основная трансляция")
        self.find("pair-form").find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        connected = self.helper.next("pairing")
        self.assertEqual(connected and connected["code"], "Игра подключена",
                         f"console status {self.find('status').text!r}; helper: {self.helper.stderr_text()}")
        self.wait_for_page(lambda: "Основная трансляция\tна связи" in self.pairings_text(), "the broadcast on line")

        # The plug-in hands the helper an epoch without HOLD, so the night is proposed in full.
        self.helper.send({"type": "authority", "epoch": 1, "hold": False})
        self.wait_for_page(lambda: self.reports_of("authority"), "the helper's AUTO stored")

        clicked = time.monotonic()
        self.find("night-button").click()
        privacy = self.helper.next("propose")
        night = self.helper.next("propose")
        print(f"console: the helper proposed the night {1000 * (time.monotonic() - clicked):.0f} ms "
              "after the click")
        self.assertEqual(self.service.state()["game"]["phase"]["value"], "night")
        self.assertEqual(privacy and privacy["action"], "privacy", self.helper.messages)
        self.assertEqual(night and {key: night.get(key) for key in ("action", "night", "mode", "standby", "epoch")},
                         {"action": "phase", "night": True, "mode": "closed", "standby": False, "epoch": 1})
        self.wait_for_page(lambda: self.find("phase-now").text == "ночь", "the console shows the night")

        # The plug-in applies both; the console shows it under «Что сделала трансляция».
        for proposal in (privacy, night):
            self.helper.send({"type": "ack", "id": proposal["id"], "success": True, "epoch": 1, "actual": 1.0,
                              "effects": {}})
        self.wait_for_page(lambda: {("Приватность", "Применено"), ("Фаза", "Применено")} <= self.report_rows(),
                           "the broadcast's acknowledgements shown")
        harness.save_screenshot(self.browser, "console.png", whole_page=True)

    def table_rows(self, body_id):
        """The cells' text of each row of a table body, read in one go: the console redraws its
        tables every two seconds."""
        return self.browser.execute_script(
            "return Array.from(document.getElementById(arguments[0]).rows,"
            " (row) => Array.from(row.cells, (cell) => cell.textContent));", body_id)

    def pairings_text(self):
        return "\n".join("\t".join(cells) for cells in self.table_rows("pairings"))

    def report_rows(self):
        """(event, result) of each row the console shows, the event without its sequence number."""
        return {(cells[2].split(" (")[0], cells[3]) for cells in self.table_rows("reports") if len(cells) >= 4}

    def reports_of(self, kind):
        return [report for report in self.service.state()["reports"] if report["message"].get("type") == kind]


if __name__ == "__main__":
    sys.exit(0 if unittest.main(verbosity=2, exit=False).result.wasSuccessful() else 1)
