#!/usr/bin/python3
"""The team's page in a real browser (Debian's chromium and chromedriver
through selenium), against a collector-web the calling test started.

    browser_check.py SCENARIO --url URL --user NAME --password PW [options]

Scenarios: signin, ratelimit, list, progress, leads. Exit status 0 when every check
held; otherwise the failed check is printed and the status is 1.
"""
import argparse
import csv
import glob
import io
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                        StaleElementReferenceException, TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


def browser(download_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
              '--window-size=1280,900', '--lang=zh-CN'):
        options.add_argument(a)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    options.add_experimental_option('prefs', {
        'download.default_directory': download_dir,
        'download.prompt_for_download': False,
    })
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    driver.execute_cdp_cmd('Page.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': download_dir})
    return driver


def wait_for(driver, condition, what, timeout=10):
    try:
        # A page being replaced (a form sent) may lose its elements meanwhile: asked again.
        return WebDriverWait(driver, timeout, poll_frequency=0.05,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)
                             ).until(lambda d: condition(d))
    except TimeoutException:
        raise CheckFailed('timed out waiting for ' + what)


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def sign_in(driver, url, user, password):
    driver.get(url + 'login')
    driver.find_element(By.ID, 'name').send_keys(user)
    driver.find_element(By.ID, 'password').send_keys(password)
    driver.find_element(By.ID, 'sign-in').click()


def no_redirect_get(url, cookie=None):
    """The answer to a GET as it is, redirects not followed."""
    class Keep(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None
    request = urllib.request.Request(url, headers={'Cookie': cookie} if cookie else {})
    try:
        r = urllib.request.build_opener(Keep).open(request)
        return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def scenario_signin(a, driver):
    # Without a session: the page and the data answer with the sign-in page / 401.
    status, headers, _ = no_redirect_get(a.url)
    check(status == 302 and headers['Location'] == '/login', 'no session: / redirects to /login (%s)' % status)
    csp = headers['Content-Security-Policy'] or ''
    check("script-src 'self'" in csp and 'unsafe-inline' not in csp, 'a CSP without inline script: ' + csp)
    status, _, _ = no_redirect_get(a.url + 'api/list')
    check(status == 401, 'no session: the list answers 401 (%s)' % status)
    driver.get(a.url)
    wait_for(driver, lambda d: d.current_url.endswith('/login'), 'the sign-in page')
    # A wrong password: said, and no session.
    sign_in(driver, a.url, a.user, a.password + 'x')
    wait_for(driver, lambda d: text_of(d, 'message') == '用户名或密码不正确', 'the wrong password message')
    check(not any(c['name'] == 'cw_session' for c in driver.get_cookies()), 'no session cookie after a wrong password')
    # An unknown name is told the same way.
    sign_in(driver, a.url, 'nobody', a.password)
    wait_for(driver, lambda d: text_of(d, 'message') == '用户名或密码不正确', 'the message for an unknown name')
    # The right one: the page, and a cookie scripts cannot read.
    sign_in(driver, a.url, a.user, a.password)
    wait_for(driver, lambda d: d.current_url == a.url, 'the page after signing in')
    wait_for(driver, lambda d: text_of(d, 'user') == a.user, 'the user named on the page')
    cookies = [c for c in driver.get_cookies() if c['name'] == 'cw_session']
    check(len(cookies) == 1, 'one session cookie')
    check(cookies[0]['httpOnly'] and cookies[0].get('sameSite') == 'Strict',
          'the cookie is HttpOnly and SameSite=Strict: %r' % cookies[0])
    check(driver.execute_script('return document.cookie') == '', 'scripts see no cookie')
    # 退出 ends the session: the page asks to sign in again.
    session = 'cw_session=' + cookies[0]['value']
    check(no_redirect_get(a.url + 'api/me', session)[0] == 200, 'the session works before 退出')
    # A slow network: the live stream says "signed out" (it looks every 5 s)
    # while the answer to 退出 is still on its way; 退出's own page wins.
    driver.execute_cdp_cmd('Network.enable', {})
    driver.execute_cdp_cmd('Network.emulateNetworkConditions', {
        'offline': False, 'latency': 6000, 'downloadThroughput': -1, 'uploadThroughput': -1})
    driver.find_element(By.ID, 'logout').click()
    wait_for(driver, lambda d: '/login' in d.current_url and text_of(d, 'message') == '已退出', '已退出', timeout=30)
    driver.execute_cdp_cmd('Network.emulateNetworkConditions', {
        'offline': False, 'latency': 0, 'downloadThroughput': -1, 'uploadThroughput': -1})
    check(no_redirect_get(a.url + 'api/me', session)[0] == 401, 'the old session is over after 退出')
    driver.get(a.url)
    wait_for(driver, lambda d: d.current_url.endswith('/login'), 'sign-in again after 退出')


def scenario_ratelimit(a, driver):
    for i in range(a.tries):
        sign_in(driver, a.url, a.user, 'wrong-%d' % i)
        wait_for(driver, lambda d: text_of(d, 'message') == '用户名或密码不正确', 'wrong password %d' % i)
    # Past the limit even the right password is not checked.
    sign_in(driver, a.url, a.user, a.password)
    wait_for(driver, lambda d: text_of(d, 'message') == '尝试次数过多，请稍后再试', 'the rate limit message')
    check(not any(c['name'] == 'cw_session' for c in driver.get_cookies()), 'no session past the limit')


def list_total(driver):
    return text_of(driver, 'list-count')


def first_cell(driver):
    cells = driver.find_elements(By.CSS_SELECTOR, '#list-table tbody tr:first-child td')
    return cells[1].text if len(cells) > 1 else None


def search(driver, text):
    box = driver.find_element(By.ID, 'q')
    box.clear()
    box.send_keys(text)


def downloaded(folder, suffix, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        done = [f for f in glob.glob(os.path.join(folder, '*' + suffix))]
        if done and not glob.glob(os.path.join(folder, '*.crdownload')):
            return done[0]
        time.sleep(0.1)
    raise CheckFailed('no %s file was downloaded' % suffix)


def scenario_list(a, driver):
    from openpyxl import load_workbook
    sign_in(driver, a.url, a.user, a.password)
    wait_for(driver, lambda d: d.current_url == a.url, 'the page')
    driver.get(a.url + '#list')
    total = '共 %d 家公司' % a.total
    pages = (a.total + 49) // 50
    wait_for(driver, lambda d: list_total(d) == total, total)
    check(len(driver.find_elements(By.CSS_SELECTOR, '#list-table tbody tr')) == 50, '50 rows a page')
    check(text_of(driver, 'page-info') == '第 1 / %d 页' % pages, 'page 1 of %d: %s' % (pages, text_of(driver, 'page-info')))
    # The markup company is shown as text: no element made of it, no script run.
    markup = '<script>alert(1)</script><b>加粗</b>'
    check(first_cell(driver) == markup, 'the company named with markup shown as text: %r' % first_cell(driver))
    if a.screenshot:
        driver.save_screenshot(a.screenshot)
    check(not driver.find_elements(By.CSS_SELECTOR, '#list-table tbody b, #list-table tbody script'), 'no element from a name')
    try:
        driver.switch_to.alert
        raise CheckFailed('a script from a company name ran')
    except NoAlertPresentException:
        pass
    driver.find_element(By.ID, 'next').click()
    wait_for(driver, lambda d: text_of(d, 'page-info') == '第 2 / %d 页' % pages, 'page 2')
    check(first_cell(driver) == '公司 0-50', 'page 2 begins with the 51st company: %r' % first_cell(driver))
    # Searching any field: a company name, a phone number, a login ID.
    for text, expected, first in (('公司 0-1234', 1, '公司 0-1234'), ('0571-80004321', 1, '公司 0-4321'),
                                  ('M9999', 1, '公司 0-9999'), ('没有这家', 0, None)):
        search(driver, text)
        wait_for(driver, lambda d: list_total(d) == '共 %d 家公司' % expected and first_cell(d) == first,
                 'search %s to find %r' % (text, first))
        check(text_of(driver, 'page-info') == '第 1 / 1 页', 'one page after searching')
    # Filtered: 有手机 and a search; the download holds exactly what is shown.
    search(driver, '公司 0-12')
    driver.find_element(By.ID, 'mobile').click()
    # 0-12, 0-120..129, 0-1200..1299: those with an even number.
    shown = 1 + 5 + 50
    wait_for(driver, lambda d: list_total(d) == '共 %d 家公司' % shown and first_cell(d) == '公司 0-12', 'the filtered list')
    driver.find_element(By.ID, 'dl-xlsx').click()
    sheet = load_workbook(downloaded(a.downloads, '.xlsx'), read_only=True).worksheets[0]
    rows = [[c if c is not None else '' for c in r] for r in sheet.iter_rows(values_only=True)]
    check(rows[0][:3] == ['公司名称', '联系人', '用户账户'], 'the workbook headings: %r' % rows[0])
    check(len(rows) - 1 == shown, 'the workbook holds the %d companies shown, not %d' % (shown, len(rows) - 1))
    check(all(r[0].startswith('公司 0-12') and r[8] for r in rows[1:]), 'every row as filtered')
    check(rows[1][2] == 'm12' and rows[1][6] == '0571-80000012', 'the first row read back: %r' % rows[1])
    # CSV: the same columns and the guard against formulas.
    search(driver, '公司 0-77')
    driver.find_element(By.ID, 'mobile').click()
    wait_for(driver, lambda d: list_total(d) == '共 111 家公司' and first_cell(d) == '公司 0-77', 'the list of 公司 0-77')
    driver.find_element(By.ID, 'dl-csv').click()
    with open(downloaded(a.downloads, '.csv'), encoding='utf-8-sig', newline='') as f:
        lines = list(csv.reader(f))
    check(len(lines) == 112, 'the CSV holds the 111 companies shown: %d lines' % len(lines))
    seven = [l for l in lines if len(l) > 7 and l[2] == 'm77']
    check(seven and seven[0][7] == "'=1+2", 'a value read as a formula is kept as text: %r' % (seven[:1],))
    # 新增: the chart of the last 30 days, a day's bar leading to that day's companies.
    driver.get(a.url + '#new')
    wait_for(driver, lambda d: text_of(d, 'new-total') == '最近 30 天新增 %d 家公司' % a.total, 'the 新增 total')
    bars = driver.find_elements(By.CSS_SELECTOR, '#chart svg a')
    check(len(bars) == 30, '30 days in the chart: %d' % len(bars))
    driver.execute_script('arguments[0].dispatchEvent(new MouseEvent("click", {bubbles: true}))', bars[-1])
    wait_for(driver, lambda d: list_total(d) == '共 %d 家公司' % (a.total // 10) and text_of(d, 'day-text').endswith(' 新增'),
             "today's new companies")
    check(first_cell(driver) == markup, "today's list begins with the first company: %r" % first_cell(driver))
    # The page's own script and style did all this within its policy.
    refused = [e['message'] for e in driver.get_log('browser')
               if 'Content Security Policy' in e['message'] or 'Refused to' in e['message']]
    check(not refused, 'nothing the page needs is refused by its policy: %r' % refused)


def truth(a):
    """Rows the store holds for the keyword now, read beside the page."""
    if a.truth_db:
        db = sqlite3.connect('file:%s?mode=ro' % a.truth_db, uri=True)
        try:
            return db.execute('SELECT count(*) FROM "%s"' % a.keyword.replace('"', '""')).fetchone()[0]
        except sqlite3.OperationalError:
            return 0  # the worker has not made the keyword yet
        finally:
            db.close()
    out = subprocess.run(['psql', a.truth_pg, '-Atc', a.truth_sql], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def shown_count(driver, keyword):
    return driver.execute_script(
        "for (const tr of document.querySelectorAll('#progress-table tbody tr'))"
        "  if (tr.dataset.keyword === arguments[0]) return Number(tr.querySelector('.collected').textContent);"
        "return -1;", keyword)


def scenario_progress(a, driver):
    sign_in(driver, a.url, a.user, a.password)
    wait_for(driver, lambda d: d.current_url == a.url, 'the page')
    driver.execute_script('window.notReloaded = true;')
    # Alternately the store's count and the page's, until the page shows them all.
    samples = []  # (when, the store's count)
    shown = []    # (when, the page's count)
    end = time.time() + a.timeout
    screenshot_taken = False
    while time.time() < end:
        n = truth(a)
        samples.append((time.time(), n))
        s = shown_count(driver, a.keyword)
        shown.append((time.time(), s))
        if a.screenshot and not screenshot_taken and a.total * 0.6 <= s < a.total and \
                driver.find_elements(By.CSS_SELECTOR, '#progress-table .state-running'):
            driver.save_screenshot(a.screenshot)
            screenshot_taken = True
        if s >= a.total and n >= a.total:
            break
        time.sleep(0.05)
    check(shown and shown[-1][1] >= a.total, 'the page reached %d (last shown %r)' % (a.total, shown[-1:]))
    check(driver.execute_script('return window.notReloaded === true'), 'the page was not reloaded')
    distinct = sorted({s for _, s in shown if s >= 0})
    check(len(distinct) >= 4, 'the count changed live several times: %r' % distinct)
    # Each count the store held was shown within 2 s.
    worst = 0.0
    for when, n in samples:
        if n <= 0:
            continue
        seen = next((t for t, s in shown if t >= when and s >= n), None)
        check(seen is not None, 'the store\'s %d was never shown' % n)
        worst = max(worst, seen - when)
    print('progress: %d store samples, %d distinct counts shown, worst delay %.2f s' % (len(samples), len(distinct), worst))
    check(worst <= 2.0, 'a count was shown %.2f s after the store held it' % worst)
    if a.screenshot and not screenshot_taken:
        driver.save_screenshot(a.screenshot)


def lead_counts(driver, owner):
    """The cells of 跟进's row of `owner` ('全部', a name, '无人跟进'), or None."""
    return driver.execute_script(
        "for (const tr of document.querySelectorAll('#lead-counts tbody tr'))"
        "  if (tr.dataset.owner === arguments[0]) return [...tr.cells].map((td) => td.textContent);"
        "return null;", owner)


def table_rows(driver, table_id):
    return driver.execute_script(
        "return [...document.querySelectorAll('#' + arguments[0] + ' tbody tr')]"
        "  .map((tr) => [...tr.cells].map((td) => td.textContent));", table_id)


def list_rows(driver):
    """名单's rows shown: [company, 跟进人, 状态, 下次跟进, 备注]."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#list-table tbody tr')].map((tr) => [tr.cells[1].textContent,"
        "  ...[...tr.querySelectorAll('td.lead-owner, td.lead-status, td.lead-next, td.lead-note')].map((td) => td.textContent)]);")


def follow_lead_change(a, driver, owner, login, store_args):
    """`owner` takes the lead `login` with collector-cli (another program)
    and changes its status: each shows on the open 跟进 within 2 s."""
    driver.get(a.url + '#leads')
    driver.execute_script('window.notReloaded = true;')
    wait_for(driver, lambda d: lead_counts(d, '全部') is not None and lead_counts(d, owner) is None, '跟进')
    before = lead_counts(driver, '全部')
    env = dict(os.environ, COLLECTOR_LEAD_OWNER=owner)
    started = time.time()
    out = subprocess.run([a.cli] + store_args + ['--lead', login, '--take', '--status', '有意向'],
                         env=env, capture_output=True, text=True)
    stored = time.time()
    check(out.returncode == 0, 'collector-cli --lead: %s' % out.stderr)
    wait_for(driver, lambda d: lead_counts(d, owner) == [owner, '0', '0', '1', '0', '0', '0', '0', '0', '0']
             and int(lead_counts(d, '全部')[3]) == int(before[3]) + 1, "%s's lead on the page" % owner, timeout=10)
    shown = time.time()
    print('leads: a lead taken shown %.2f s after collector-cli stored it (%.2f s after it started)'
          % (shown - stored, shown - started))
    check(shown - stored <= 2.0, 'the lead taken was shown %.2f s after it was stored' % (shown - stored))
    out = subprocess.run([a.cli] + store_args + ['--lead', login, '--status', '已成交'],
                         env=env, capture_output=True, text=True)
    stored = time.time()
    check(out.returncode == 0, 'collector-cli --lead --status: %s' % out.stderr)
    wait_for(driver, lambda d: lead_counts(d, owner)[3:5] == ['0', '1'], "%s's 已成交" % owner, timeout=10)
    shown = time.time()
    print('leads: a status shown %.2f s after it was stored' % (shown - stored))
    check(shown - stored <= 2.0, 'the status was shown %.2f s after it was stored' % (shown - stored))
    check(driver.execute_script('return window.notReloaded === true'), 'the page was not reloaded')


def scenario_leadlive(a, driver):
    sign_in(driver, a.url, a.user, a.password)
    wait_for(driver, lambda d: d.current_url == a.url, 'the page')
    follow_lead_change(a, driver, a.owner, a.login, a.store_arg)


def scenario_leads(a, driver):
    """Over the leads web_file_test.cpp makes on 60 companies (m0..m59):
    ann's m1 (跟进中, due today, a note with markup) and m3 (有意向, due
    tomorrow, "约了周五"), bob's m5 (勿扰), m7 (已是客户) and m9 (跟进中, due
    yesterday), cat's m11 (跟进中) given back to the pool by the team's rule."""
    from openpyxl import load_workbook
    sign_in(driver, a.url, a.user, a.password)
    wait_for(driver, lambda d: d.current_url == a.url, 'the page')
    driver.get(a.url + '#leads')
    driver.execute_script('window.notReloaded = true;')
    # Per status: 54 new, 跟进中 m1 m9 m11, 有意向 m3, 勿扰 m5, 已是客户 m7; then due, untouched.
    wait_for(driver, lambda d: lead_counts(d, '全部') == ['全部', '54', '3', '1', '0', '0', '1', '1', '2', '1'],
             'the counts per status (%r)' % lead_counts(driver, '全部'))
    check(lead_counts(driver, 'ann') == ['ann', '0', '1', '1', '0', '0', '0', '0', '1', '0'], 'ann: %r' % lead_counts(driver, 'ann'))
    check(lead_counts(driver, 'bob') == ['bob', '0', '1', '0', '0', '0', '1', '1', '1', '0'], 'bob: %r' % lead_counts(driver, 'bob'))
    check(lead_counts(driver, '无人跟进') == ['无人跟进', '54', '1', '0', '0', '0', '0', '0', '', '1'],
          'the pool: %r' % lead_counts(driver, '无人跟进'))
    check(text_of(driver, 'lead-rule').startswith('团队规则：跟进人 7 天未更新的线索自动放回公共池'), text_of(driver, 'lead-rule'))
    # Due: bob's overdue m9 first, then ann's m1 whose note is markup, shown as text.
    due = table_rows(driver, 'due-table')
    markup = '<script>alert(3)</script><i>斜体</i>'
    check(len(due) == 2 and due[0][1:3] == ['bob', '公司 0-9'] and due[1][1:3] == ['ann', '公司 0-1'], 'due: %r' % due)
    check(due[1][4] == markup, 'the note with markup shown as text: %r' % due[1][4])
    check(not driver.find_elements(By.CSS_SELECTOR, '#tab-leads tbody i, #tab-leads tbody script'), 'no element from a note')
    # Left untouched past the rule: cat's lead, back in the pool.
    untouched = table_rows(driver, 'untouched-table')
    check(len(untouched) == 1 and untouched[0][0].endswith('放回公共池') and untouched[0][1:3] == ['cat', '公司 0-11'],
          'untouched: %r' % untouched)
    if a.screenshot:
        driver.save_screenshot(a.screenshot)

    # A count opens 名单 with those leads: ann's 有意向.
    driver.execute_script("document.querySelector('#lead-counts tr[data-owner=\"ann\"] td:nth-child(4) a').click()")
    wait_for(driver, lambda d: list_total(d) == '共 1 家公司' and list_rows(d) == [['公司 0-3', 'ann', '有意向', a.tomorrow, '约了周五']],
             "ann's 有意向 in 名单 (%r)" % list_rows(driver))
    check(Select(driver.find_element(By.ID, 'status')).first_selected_option.text == '有意向', 'the status filter shown')
    # 名单's filters: 勿扰 and 已是客户 hidden unless asked.
    driver.get(a.url + '#list?status=')
    wait_for(driver, lambda d: list_total(d) == '共 58 家公司', '58 shown without 勿扰 and 已是客户')
    rows = list_rows(driver)
    check(rows[1][:3] == ['公司 0-1', 'ann', '跟进中'] and rows[1][4] == '<script>alert(3)</script><i>斜体</i>',
          'the lead columns of m1: %r' % rows[1])
    check(not driver.find_elements(By.CSS_SELECTOR, '#list-table tbody i'), 'no element from a note in 名单')
    status = Select(driver.find_element(By.ID, 'status'))
    owner = Select(driver.find_element(By.ID, 'owner'))
    for choose, expected in (((status, '勿扰'), ['公司 0-5']), ((status, '全部状态（含勿扰、已是客户）'), None),
                             ((owner, 'bob'), ['公司 0-5', '公司 0-7', '公司 0-9']),
                             ((status, '全部状态（不含勿扰、已是客户）'), ['公司 0-9']),
                             ((owner, '无人跟进'), None)):
        choose[0].select_by_visible_text(choose[1])
        if expected is None:
            total = 60 if choose[1].startswith('全部状态') else 55  # the pool: 54 new and cat's m11
            wait_for(driver, lambda d: list_total(d) == '共 %d 家公司' % total, '%s: %d' % (choose[1], total))
        else:
            wait_for(driver, lambda d: [r[0] for r in list_rows(d)] == expected,
                     '%s: %r (%r)' % (choose[1], expected, list_rows(driver)))
    # Searching finds the notes too.
    owner.select_by_visible_text('全部跟进人')
    search(driver, '周五')
    wait_for(driver, lambda d: list_total(d) == '共 1 家公司' and first_cell(d) == '公司 0-3', 'a word of a note')
    # bob's leads downloaded with the lead columns, 勿扰 and 已是客户 as shown.
    driver.execute_script("const q = document.getElementById('q'); q.value = ''; q.dispatchEvent(new Event('input'));")
    wait_for(driver, lambda d: list_total(d) == '共 58 家公司', 'the search cleared')
    status.select_by_visible_text('全部状态（含勿扰、已是客户）')
    owner.select_by_visible_text('bob')
    wait_for(driver, lambda d: list_total(d) == '共 3 家公司', "bob's three leads")
    driver.find_element(By.ID, 'dl-xlsx').click()
    sheet = load_workbook(downloaded(a.downloads, '.xlsx'), read_only=True).worksheets[0]
    rows = [[c if c is not None else '' for c in r] for r in sheet.iter_rows(values_only=True)]
    check(rows[0][12:16] == ['跟进人', '跟进状态', '下次跟进', '备注'], 'the lead headings: %r' % rows[0])
    check([(r[2], r[12], r[13]) for r in rows[1:]] == [('m5', 'bob', '勿扰'), ('m7', 'bob', '已是客户'), ('m9', 'bob', '跟进中')],
          'the rows shown with their leads: %r' % rows[1:])
    if a.screenshot_list:
        status.select_by_visible_text('全部状态（含勿扰、已是客户）')
        owner.select_by_visible_text('全部跟进人')
        wait_for(driver, lambda d: list_total(d) == '共 60 家公司', 'the whole list')
        driver.set_window_size(1920, 900)  # the lead columns in the picture too
        time.sleep(0.3)
        driver.save_screenshot(a.screenshot_list)
        driver.set_window_size(1280, 900)

    follow_lead_change(a, driver, 'dan', 'm13', ['--db', a.db])
    refused = [e['message'] for e in driver.get_log('browser')
               if 'Content Security Policy' in e['message'] or 'Refused to' in e['message']]
    check(not refused, 'nothing the page needs is refused by its policy: %r' % refused)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('scenario', choices=['signin', 'ratelimit', 'list', 'progress', 'leads', 'leadlive'])
    p.add_argument('--url', required=True)
    p.add_argument('--user', required=True)
    p.add_argument('--password', required=True)
    p.add_argument('--tries', type=int, default=5)
    p.add_argument('--total', type=int, default=0)
    p.add_argument('--keyword', default='')
    p.add_argument('--truth-db', default='')
    p.add_argument('--truth-pg', default='')
    p.add_argument('--truth-sql', default='')
    p.add_argument('--timeout', type=float, default=120)
    p.add_argument('--screenshot', default='')
    p.add_argument('--screenshot-list', default='')
    p.add_argument('--cli', default='')
    p.add_argument('--db', default='')
    p.add_argument('--tomorrow', default='')
    p.add_argument('--store-arg', action='append', default=[])  # --store-arg=--store (values begin with -)
    p.add_argument('--owner', default='')
    p.add_argument('--login', default='')
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as downloads:
        a.downloads = downloads
        driver = browser(downloads)
        try:
            globals()['scenario_' + a.scenario](a, driver)
        except CheckFailed as e:
            print('FAILED: %s' % e)
            return 1
        finally:
            driver.quit()
    print('ok: ' + a.scenario)
    return 0


if __name__ == '__main__':
    sys.exit(main())
