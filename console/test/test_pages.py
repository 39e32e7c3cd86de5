"""The pages in Chromium: the table of screens (paged, sorted and filtered by
the console, the view kept in the address, rows updated in place, tags
edited on several screens at once, a command aimed at a tag) and the
schedules page."""

import urllib.parse

import pytest

from browser import browser, log_in, need_browser, wait
from conftest import ADMIN_TOKEN


def address(driver):
    """The view the page's address keeps."""
    return urllib.parse.parse_qs(urllib.parse.urlparse(driver.current_url).query)


@pytest.fixture
def driver():
    need_browser()
    d = browser()
    yield d
    d.quit()


def test_the_table_of_screens(start_console, screens, driver):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    console = start_console("--enroll", "open")
    fleet = []
    for i in range(30):
        s = screens(console, f"machine-{i:02}", f"kiosk-{i:02}")
        assert s.connect()
        fleet.append(s)
    wait(lambda: console.api("/api/screens?page=1&online=1")["total"] == 30)
    console.api("/api/screens", {"targets": [f"machine-{i:02}" for i in range(0, 30, 6)], "add": ["lobby"]},
                method="PATCH")
    log_in(driver, console.url, ADMIN_TOKEN)
    driver.get(console.url + "/?per_page=25")

    def names():
        return [r.find_element(By.CSS_SELECTOR, ".name").text for r in driver.find_elements(By.CSS_SELECTOR, "tr.row")]
    wait(lambda: len(names()) == 25 and names()[:2] == ["kiosk-00", "kiosk-01"])
    assert driver.find_element(By.ID, "page-info").text == "30 shown · page 1 of 2"
    assert driver.find_element(By.ID, "summary").text.startswith("30 of 30 online")
    driver.find_element(By.ID, "next").click()
    wait(lambda: names() == [f"kiosk-{i}" for i in range(25, 30)])
    assert address(driver) == {"per_page": ["25"], "page": ["2"]}
    # Sorted by the console: a click on the column's head, again for the other way.
    driver.find_element(By.CSS_SELECTOR, 'th[data-sort="name"]').click()
    wait(lambda: names()[:1] == ["kiosk-29"] and address(driver) == {"per_page": ["25"], "order": ["desc"]})
    # The address keeps the view: a reload shows the same page.
    wait(lambda: Select(driver.find_element(By.ID, "tag-filter")).select_by_value("lobby") or True)
    wait(lambda: names() == ["kiosk-24", "kiosk-18", "kiosk-12", "kiosk-06", "kiosk-00"])
    driver.refresh()
    wait(lambda: names() == ["kiosk-24", "kiosk-18", "kiosk-12", "kiosk-06", "kiosk-00"])
    assert address(driver) == {"per_page": ["25"], "order": ["desc"], "tag": ["lobby"]}

    # A refresh changes the row of the screen that changed, and no other.
    kept = driver.find_element(By.CSS_SELECTOR, 'tr.row[data-machine-id="machine-06"]')
    fleet[12].close()
    wait(lambda: "offline" in driver.find_element(By.CSS_SELECTOR, 'tr.row[data-machine-id="machine-12"]').text,
         timeout=30)
    assert kept.find_element(By.CSS_SELECTOR, ".name").text == "kiosk-06"  # still the same node

    # Tags on several screens at once, then a command to the screens of a tag.
    for mid in ("machine-06", "machine-18"):
        driver.find_element(By.CSS_SELECTOR, f'tr.row[data-machine-id="{mid}"] input[type=checkbox]').click()
    driver.find_element(By.ID, "tag-name").send_keys("floor-2")
    driver.find_element(By.ID, "add-tag").click()
    wait(lambda: console.api("/api/screens?page=1&tag=floor-2")["total"] == 2)
    # The new tag is offered once the page has drawn it.
    wait(lambda: Select(driver.find_element(By.ID, "command-tag")).select_by_value("floor-2") or True)
    Select(driver.find_element(By.ID, "command-name")).select_by_value("list_display")
    driver.find_element(By.ID, "send").click()
    wait(lambda: driver.find_element(By.ID, "command-status").text == "list_display to the screens tagged floor-2: "
                                                                       "2 answered")
    assert [s.requests[-1] for s in (fleet[6], fleet[18])] == [{"command": "list_display"}] * 2
    wait(lambda: driver.find_element(By.CSS_SELECTOR, 'tr.row[data-machine-id="machine-06"] .answer').text ==
         "ok: done")


def test_the_schedules_page(start_console, driver):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    console = start_console()
    log_in(driver, console.url, ADMIN_TOKEN)
    driver.get(console.url + "/schedules")
    wait(lambda: driver.find_element(By.ID, "schedule-command").find_elements(By.TAG_NAME, "option"))
    driver.find_element(By.ID, "schedule-tags").send_keys("lobby, floor-2")
    Select(driver.find_element(By.ID, "schedule-command")).select_by_value("set_display_power")
    driver.find_element(By.ID, "schedule-cron").send_keys("0 22 * * 1-5")
    zone = driver.find_element(By.ID, "schedule-timezone")
    zone.clear()
    zone.send_keys("Europe/Berlin")
    driver.find_element(By.ID, "schedule-add").click()
    row = wait(lambda: driver.find_element(By.CSS_SELECTOR, "#schedules tbody tr"))
    assert "set_display_power" in row.text and "tagged lobby or floor-2" in row.text
    assert "0 22 * * 1-5 (Europe/Berlin)" in row.text
    (kept,) = console.api("/api/schedules")["schedules"]
    assert kept["command"] == {"command": "set_display_power", "params": {"power": "on"}}
    # A wrong line is named; nothing is added.
    cron = driver.find_element(By.ID, "schedule-cron")
    cron.clear()
    cron.send_keys("0 25 * * *")
    driver.find_element(By.ID, "schedule-add").click()
    wait(lambda: "the hour field has 25" in driver.find_element(By.ID, "schedule-error").text)
    assert len(console.api("/api/schedules")["schedules"]) == 1
    row.find_element(By.XPATH, ".//button[text()='Remove']").click()
    driver.switch_to.alert.accept()
    wait(lambda: not driver.find_elements(By.CSS_SELECTOR, "#schedules tbody tr"))
    assert console.api("/api/schedules")["schedules"] == []
