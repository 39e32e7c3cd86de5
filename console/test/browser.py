"""Chromium, headless, driven by Selenium: for the tests of the console's
pages (here and in the daemon's end-to-end tests)."""

import os
import shutil
import time

import pytest

IN_CI = os.environ.get("CI") == "true"


def need_browser():
    """Skips the test without Chromium, its driver or Selenium, except under
    CI, where it fails."""
    missing = [tool for tool in ("chromium", "chromedriver") if shutil.which(tool) is None]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        (pytest.fail if IN_CI else pytest.skip)(f"{', '.join(missing)} not installed")


def browser(height=1000):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--window-size=1400,{height}"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait(condition, timeout=20, step=0.1):
    """Waits until `condition()` is true; a page between two renderings may
    raise meanwhile."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = condition()
        except Exception:  # noqa: BLE001
            value = None
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met in time")


def log_in(driver, url, token):
    from selenium.webdriver.common.by import By
    driver.get(url + "/login")
    driver.find_element(By.NAME, "token").send_keys(token)
    driver.find_element(By.ID, "token-login").click()
    wait(lambda: "/login" not in driver.current_url)
