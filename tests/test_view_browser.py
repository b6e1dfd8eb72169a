"""The web viewer in headless Chromium: trace list, one trace, a node opened,
its detail, and trace text shown as text; what the traces tell: calls left by
an exception, per-test traces, a request's queries and their report, and the
list's columns, sorting and filters.

Needs Debian's chromium and chromium-driver and selenium; skipped without
them.  With PEMU_SCREENSHOTS=<folder> it also saves viewer-list.png,
viewer-trace.png, viewer-detail.png and viewer-request.png there
(docs/screenshots.py does).
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
import viewer_traces
from pemu.view.server import make_server

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    not (CHROMIUM and DRIVER),
    reason="needs chromium and chromedriver (apt-get install chromium chromium-driver)",
)
webdriver = pytest.importorskip("selenium.webdriver")

from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

XSS = "<script>window.__owned = 1; alert(1)</script><img src=x onerror=alert(2)>"

SHOP = f'''\
"""A small shop: a cart, prices, a generator and an auditing thread."""
import threading


class Cart:
    def __init__(self, owner):
        self.owner = owner
        self.lines = []

    def add(self, item, quantity, price):
        self.lines.append((item, quantity, price))
        return len(self.lines)

    def total(self):
        return sum(quantity * price for _, quantity, price in self.lines)


def render_note(note):
    html = "<p>" + note + "</p>"
    return html


def price_of(item):
    raise KeyError(item)


def discounts(total):
    for percent in (5, 10):
        yield round(total * percent / 100, 2)


def audit(cart, log):
    log.append(("audit", cart.owner, cart.total()))


def checkout(owner, note):
    cart = Cart(owner)
    cart.add("apple", 3, 0.5)
    cart.add("pear", 2, 0.75)
    log = []
    auditor = threading.Thread(target=audit, args=(cart, log), name="auditor")
    auditor.start()
    auditor.join()
    total = cart.total()
    try:
        price_of("plum")
    except KeyError:
        total += 0
    off = list(discounts(total))
    return {{"owner": owner, "total": total, "note": render_note(note), "off": off}}


if __name__ == "__main__":
    print(checkout("ada", {XSS!r}))
'''


TESTS = """\
def average(values):
    return sum(values) / len(values)


def test_average():
    assert average([1, 2, 3]) == 2


def test_average_of_nothing():
    assert average([]) == 0
"""


def record(db_path, folder, name, source):
    script = folder / name
    script.write_text(textwrap.dedent(source), encoding="utf-8")
    command = [sys.executable, "-m", "pemu", "run", "--quiet", "--db", str(db_path), name]
    subprocess.run(command, cwd=folder, check=True, capture_output=True, timeout=120)


def record_tests(db_path, folder):
    (folder / "test_stats.py").write_text(TESTS, encoding="utf-8")
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--pemu"]
    command += [f"--pemu-db={db_path}", "test_stats.py"]
    subprocess.run(command, cwd=folder, capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shop")
    db_path = folder / "db.sqlite3"
    record(
        db_path,
        folder,
        "fib.py",
        "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n\nfib(8)\n",
    )
    record(db_path, folder, "shop.py", SHOP)
    record_tests(db_path, folder)
    # A Django request with an N+1, hand-built: it is the oldest trace.
    viewer_traces.save(db_path, viewer_traces.request_sample())
    httpd = make_server(str(db_path), "127.0.0.1", 0)
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/"
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--window-size=1400,900",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(executable_path=DRIVER))
    yield driver
    driver.quit()


def screenshot(driver, name):
    folder = os.environ.get("PEMU_SCREENSHOTS")
    if folder:
        Path(folder).mkdir(parents=True, exist_ok=True)
        driver.save_screenshot(str(Path(folder) / name))


def wait(driver, condition, timeout=30):
    return WebDriverWait(driver, timeout).until(condition)


def rows_named(driver, label):
    return [
        row
        for row in driver.find_elements(By.CSS_SELECTOR, "#tree .row")
        if row.find_elements(By.CSS_SELECTOR, ".label")
        and row.find_element(By.CSS_SELECTOR, ".label").text == label
    ]


def test_list_trace_node_detail(site, browser):
    browser.get(site)
    wait(browser, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#traces tbody tr")) == 5)
    sources = [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#traces td.source")]
    assert sources == [  # newest first
        "test_stats.py::test_average_of_nothing",
        "test_stats.py::test_average",
        "shop.py",
        "fib.py",
        "GET /books/",
    ]
    screenshot(browser, "viewer-list.png")

    browser.find_element(By.ID, "filter").send_keys("fib")
    assert [c.text for c in browser.find_elements(By.CSS_SELECTOR, "#traces td.source")] == [
        "fib.py"
    ]
    browser.find_element(By.ID, "filter").clear()
    browser.find_element(By.ID, "filter").send_keys(" ")  # an input event with no words
    wait(browser, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#traces tbody tr")) == 5)

    browser.find_elements(By.CSS_SELECTOR, "#traces td.source")[2].click()
    wait(browser, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-tree-ready"))
    heads = [h.text.split("\n")[0] for h in browser.find_elements(By.CSS_SELECTOR, ".thread-head")]
    assert heads[0].startswith("MainThread") and heads[1].startswith("auditor")
    # The only top-level call, <module>, opens by itself.
    wait(browser, lambda d: rows_named(d, "__main__.checkout"))

    (checkout,) = rows_named(browser, "__main__.checkout")
    checkout.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait(browser, lambda d: rows_named(d, "__main__.render_note"))
    assert len(rows_named(browser, "__main__.Cart.add")) == 2
    assert len(rows_named(browser, "__main__.discounts")) == 3  # two values and the end
    # The call left by an exception is red and says so; the generator's end is not.
    (raising,) = rows_named(browser, "__main__.price_of")
    assert "raised" in raising.get_attribute("class")
    assert raising.find_element(By.CSS_SELECTOR, ".note.raised").text == "✗ raised at line 24"
    assert not any(
        "raised" in r.get_attribute("class") for r in rows_named(browser, "__main__.discounts")
    )
    raising.click()  # its detail says it raised, where a return value would be
    shown = wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#detail pre.val.raised"))
    assert shown[0].text == "✗ raised at line 24"
    assert "left by an exception" in browser.find_element(By.ID, "detail").text
    assert "RETURN VALUE" not in browser.find_element(By.ID, "detail").text.upper()
    wait(browser, lambda d: d.execute_script("return document.querySelector('#flame').height > 0"))
    screenshot(browser, "viewer-trace.png")

    rows_named(browser, "__main__.render_note")[0].click()
    title = wait(
        browser, ec.text_to_be_present_in_element((By.CSS_SELECTOR, "#detail h2"), "render_note")
    )
    assert title
    detail = browser.find_element(By.ID, "detail")
    names = [c.text for c in detail.find_elements(By.CSS_SELECTOR, "table.vars td.name")]
    values = [c.text for c in detail.find_elements(By.CSS_SELECTOR, "table.vars td.val")]
    assert ("note", XSS) in zip(names, values)  # the payload shows as text...
    assert f"<p>{XSS}</p>" in values
    assert XSS in detail.find_element(By.CSS_SELECTOR, "pre.val").text  # the return value
    # ...and never became markup or ran.
    assert (
        browser.execute_script(
            "return document.querySelectorAll('#detail script, #detail img').length"
        )
        == 0
    )
    assert browser.execute_script("return window.__owned") is None
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text  # noqa: B018
    link = detail.find_element(By.CSS_SELECTOR, ".where a").get_attribute("href")
    assert link.startswith("vscode://file/") and link.endswith("shop.py:18")
    screenshot(browser, "viewer-detail.png")

    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


def test_opening_a_node_by_its_address(site, browser):
    """A link to a node (#/trace/<id>/<node>) opens the tree down to it."""
    browser.get(site)
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#traces tbody tr"))
    trace_id = browser.find_elements(By.CSS_SELECTOR, "#traces td.id")[3].text  # fib.py
    browser.get(f"{site}#/trace/{trace_id}")
    wait(
        browser,
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-tree-ready") == trace_id,
    )
    deepest = browser.execute_script(
        f"""return fetch('/api/traces/{trace_id}/flame?width=2000').then(r => r.json())
            .then(p => p.threads[0].slices.reduce((a, s) => s[1] > a[1] ? s : a)[0]);"""
    )
    browser.get(f"{site}#/trace/{trace_id}/{deepest}")
    browser.refresh()
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#tree .row.selected"))
    selected = browser.find_element(By.CSS_SELECTOR, "#tree .row.selected")
    assert selected.get_attribute("data-node") == str(deepest)
    assert selected.find_element(By.CSS_SELECTOR, ".label").text == "__main__.fib"


def list_rows(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#traces tbody tr")


def column(driver, name):
    return [c.text for c in driver.find_elements(By.CSS_SELECTOR, f"#traces td.{name}")]


def test_the_list_tells_outcomes_and_sorts(site, browser):
    from selenium.webdriver.support.ui import Select

    browser.get(site)
    wait(browser, lambda d: len(list_rows(d)) == 5)
    assert column(browser, "result") == ["failed", "passed", "", "", "200"]
    request = list_rows(browser)[-1]
    assert request.find_element(By.CSS_SELECTOR, "td.queries").text == "6 N+1"
    failed = list_rows(browser)[0]
    assert "failed" in failed.get_attribute("class")
    assert failed.find_element(By.CSS_SELECTOR, ".raised-mark").text.startswith("✗ ")
    # Per-test durations are the tests' own: milliseconds, not the session's seconds.
    durations = [row.find_elements(By.CSS_SELECTOR, "td.num")[0].text for row in list_rows(browser)]
    assert durations[0].endswith(("ms", "µs")) and durations[4] == "10 ms"

    Select(browser.find_element(By.ID, "outcome-filter")).select_by_visible_text("failed")
    assert column(browser, "source") == ["test_stats.py::test_average_of_nothing"]
    Select(browser.find_element(By.ID, "outcome-filter")).select_by_value("")
    wait(browser, lambda d: len(list_rows(d)) == 5)

    heading = browser.find_element(By.CSS_SELECTOR, "#traces th[data-sort=queries]")
    heading.click()  # most queries first
    assert column(browser, "source")[0] == "GET /books/"
    heading.click()
    assert column(browser, "source")[-1] == "GET /books/"
    browser.find_element(By.CSS_SELECTOR, "#traces th[data-sort=created]").click()
    assert column(browser, "source")[0].startswith("test_stats.py::")  # newest first again


def test_a_test_trace_is_the_tests_own(site, browser):
    browser.get(site)
    wait(browser, lambda d: len(list_rows(d)) == 5)
    trace_id = browser.find_elements(By.CSS_SELECTOR, "#traces td.id")[0].text
    browser.get(f"{site}#/trace/{trace_id}")
    wait(browser, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-tree-ready"))
    head = browser.find_element(By.ID, "trace-head")
    assert head.find_element(By.CSS_SELECTOR, ".title").text == (
        "test_stats.py::test_average_of_nothing"
    )
    assert head.find_element(By.CSS_SELECTOR, ".mark.bad").text == "failed"
    assert "ZeroDivisionError" in head.find_element(By.CSS_SELECTOR, ".fact.raised").text
    summary = browser.execute_script(f"return fetch('/api/traces/{trace_id}').then(r => r.json());")
    assert summary["duration"] < 1e6  # µs: the test's own, well under a second
    wait(browser, lambda d: rows_named(d, "test_stats.test_average_of_nothing"))
    (test,) = rows_named(browser, "test_stats.test_average_of_nothing")
    assert test.find_element(By.CSS_SELECTOR, ".note.raised").text == "✗ raised at line 10"
    # The test's function, the only entry with calls below it, opens by itself.
    wait(browser, lambda d: rows_named(d, "test_stats.average"))
    (average,) = rows_named(browser, "test_stats.average")
    assert average.find_element(By.CSS_SELECTOR, ".note.raised").text == "✗ raised at line 2"


def test_a_request_shows_its_queries(site, browser):
    browser.get(f"{site}#/trace/trc_request")
    wait(browser, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-tree-ready"))
    report = browser.find_element(By.CSS_SELECTOR, "#trace-head .report")
    lines = [line.text for line in report.find_elements(By.CSS_SELECTOR, "div")]
    assert lines[0] == "GET /books/ → 200: 6 queries, 3 ms in SQL of 10 ms (30%)"
    flagged = report.find_elements(By.CSS_SELECTOR, ".flagged")
    assert [f.text.split(":")[0] for f in flagged] == ["duplicated ×2", "likely N+1"]
    # Queries are slices of the timeline, under the view that ran them.
    slices = browser.execute_script(
        """return fetch('/api/traces/trc_request/flame?width=2000').then(r => r.json())
            .then(p => p.threads[0].slices.map(s => [p.labels[s[5]], s[1]]));"""
    )
    queries = [depth for label, depth in slices if label.startswith("django_query: ")]
    assert queries == [2] * 6  # in the request, in the view
    # The request opens by itself, then its view.
    wait(browser, lambda d: rows_named(d, "shop.views.book_list"))
    rows_named(browser, "shop.views.book_list")[0].find_element(By.CSS_SELECTOR, ".toggle").click()
    wait(browser, lambda d: rows_named(d, "◆ django_query"))
    rows_named(browser, "◆ django_query")[1].click()
    sql = wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#detail td.val.sql"))
    # SQL reads as SQL: its quotes are not escaped.
    assert sql[0].text == 'SELECT "author"."name" FROM "author" WHERE "author"."id" = %s'
    screenshot(browser, "viewer-request.png")
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


def test_values_read_as_in_the_terminal(site, browser):
    """The page's one-line form of each value is pemu show's, from the JSON the
    server sends (objects tagged "__type__", a dict's own such key escaped)."""
    from pemu.view.values import jsonable

    browser.get(site)
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#traces tbody tr"))
    # As JSON text, read as the page reads the server's: WebDriver's own
    # passing of arguments would sort the keys.
    sent = {name: jsonable(value) for name, (value, _) in viewer_traces.VALUE_LINES.items()}
    shown = browser.execute_script(
        "const sent = Object.entries(JSON.parse(arguments[0]));"
        "return Object.fromEntries(sent.map(([k, x]) => [k, repr(x)]));",
        json.dumps(sent),
    )
    assert shown == {name: line for name, (_, line) in viewer_traces.VALUE_LINES.items()}
    cart = {"__type__": "shop.models.Cart", "owner": "x" * 50}
    brief = browser.execute_script(
        "return preview(JSON.parse(arguments[0]), 30);", json.dumps(cart)
    )
    assert brief == "Cart(owner='" + "x" * 17 + "…"


@pytest.fixture(scope="module")
def objects_site(tmp_path_factory):
    folder = tmp_path_factory.mktemp("objects")
    db_path = folder / "db.sqlite3"
    record(db_path, folder, "objects.py", viewer_traces.OBJECTS_PROGRAM)
    httpd = make_server(str(db_path), "127.0.0.1", 0)
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/"
    httpd.shutdown()
    httpd.server_close()


def open_value(details):
    """Opens a value's node; its entries are built by the page's toggle handler,
    which runs after the click."""
    details.find_element(By.TAG_NAME, "summary").click()
    wait(details, lambda d: d.find_elements(By.CSS_SELECTOR, ":scope > .entries"))


def entry_names(details):
    """The names of the entries of an opened value, and its marks."""
    entries = details.find_element(By.CSS_SELECTOR, ":scope > .entries")
    names = [n.text for n in entries.find_elements(By.CSS_SELECTOR, ":scope > .entry > .name")]
    marks = [m.text for m in entries.find_elements(By.CSS_SELECTOR, ":scope > .entry > .cut-mark")]
    return names, marks


def test_objects_open_as_trees(objects_site, browser):
    browser.get(objects_site)
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#traces td.source"))
    browser.find_element(By.CSS_SELECTOR, "#traces td.source").click()
    wait(browser, lambda d: rows_named(d, "__main__.main"))
    rows_named(browser, "__main__.main")[0].find_element(By.CSS_SELECTOR, ".toggle").click()
    wait(browser, lambda d: rows_named(d, "__main__.pack"))
    (pack,) = rows_named(browser, "__main__.pack")
    returned = "{'point': __main__.Point(x=1, y=2), 'cart': " + (
        "__main__.Cart(owner='ada', items=[1, 2], me=__main__.Cart(… recursion))}"
    )
    assert pack.find_element(By.CSS_SELECTOR, ".value").text == f"→ {returned}"
    pack.click()
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#detail table.vars"))
    detail = browser.find_element(By.ID, "detail")
    arguments = detail.find_elements(By.CSS_SELECTOR, "table.vars")[0]
    cells = {
        row.find_element(By.CSS_SELECTOR, "td.name").text: row.find_element(
            By.CSS_SELECTOR, "td.val"
        )
        for row in arguments.find_elements(By.CSS_SELECTOR, "tr")
    }
    # Closed, each value is its line; a dict that looks like an object stays a dict.
    assert cells["point"].text == "__main__.Point(x=1, y=2)"
    assert cells["plain"].text == "{'__type__': 'not.an.Object', 'owner': 'bob'}"
    assert not cells["plain"].find_elements(By.TAG_NAME, "details")

    # Opened, a node is labelled with its type and lists the attributes below it.
    cart = cells["cart"].find_element(By.CSS_SELECTOR, "details.value")
    open_value(cart)
    assert cart.find_element(By.CSS_SELECTOR, "summary").text == "__main__.Cart"
    assert entry_names(cart) == (["owner", "items", "me"], [])
    values = [e.text for e in cart.find_elements(By.CSS_SELECTOR, ".entries > .entry")]
    assert values == ["owner = 'ada'", "items = [1, 2]", "me = __main__.Cart(… recursion)"]

    chain = cells["chain"].find_element(By.CSS_SELECTOR, "details.value")
    for _ in range(2):  # two objects deep, then the recorder's mark
        open_value(chain)
        assert chain.find_element(By.CSS_SELECTOR, "summary").text == "__main__.Node"
        inner = chain.find_elements(By.CSS_SELECTOR, ":scope > .entries > .entry details.value")
        if not inner:
            break
        chain = inner[0]
    assert (
        chain.find_element(By.CSS_SELECTOR, ".entries").text == "child = __main__.Node(… too deep)"
    )

    # What the recorder left out is a mark below the attributes, not one of them.
    wide = cells["wide"].find_element(By.CSS_SELECTOR, "details.value")
    open_value(wide)
    names, marks = entry_names(wide)
    assert names == [f"a{i}" for i in range(100)] and marks == ["…50 more"]

    # The return value opens one level by itself.
    tree = detail.find_element(By.CSS_SELECTOR, "div.val.tree > details.value[open]")
    wait(tree, lambda d: d.find_elements(By.CSS_SELECTOR, ":scope > .entries"))
    assert tree.find_element(By.CSS_SELECTOR, "summary").text == "{2 items}"
    assert entry_names(tree) == (["'point'", "'cart'"], [])
    screenshot(browser, "viewer-objects.png")
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []
