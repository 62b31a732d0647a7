#!/usr/bin/env python3
"""The web page in a headless browser against a real qelTikoServer, with a desktop-protocol
client on the other end.

    web_page_test.py --server PATH/qelTikoServer --source-dir REPO [unittest arguments]

Exits 77 (ctest's skip) when chromium, its driver or selenium is missing. With
QEL_WEB_SCREENSHOTS=DIR it saves web-desktop.png and web-phone.png there."""

import argparse
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wire_client  # noqa: E402
from wire_client import WireClient, Frame, pack_font  # noqa: E402

SKIP = 77
WAIT_SECONDS = 20
# Reconnect tries come at about 1, 2, 4, 8 s; the server is back within a second or two.
RECONNECT_SECONDS = 60

args = None

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


class ServerProcess:
    """qelTikoServer --headless on a data folder, its ports read from its readiness lines."""

    def __init__(self, binary, data_dir, port=0, web_port=0):
        self.output = []
        self.ready = threading.Event()
        self.port = None
        self.web_port = None
        self.process = subprocess.Popen(
            [binary, "--headless", "--data-dir", data_dir, "--port", str(port),
             "--web-port", str(web_port)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, encoding="utf-8",
            errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(WAIT_SECONDS):
            self.stop()
            raise AssertionError("server did not come up:\n" + "".join(self.output))

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line)
            found = re.match(r"listening on [^ ]*:(\d+)( \((tls|web)\))?\s*$", line)
            if found:
                if found.group(3) == "web":
                    self.web_port = int(found.group(1))
                elif found.group(3) is None:
                    self.port = int(found.group(1))
            if self.port and self.web_port:
                self.ready.set()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(WAIT_SECONDS)
        self.process.stdout.close()


def chromium_parts():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    return browser, driver


class WebPageTest(unittest.TestCase):
    users = 0

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="qel-web-")
        cls.data = os.path.join(cls.folder.name, "data")
        init = subprocess.run([args.server, "--init", "--data-dir", cls.data, "--port", "0"],
                              capture_output=True, text=True, timeout=WAIT_SECONDS)
        if init.returncode != 0:
            raise AssertionError("--init failed: " + init.stdout + init.stderr)
        # Every user of these tests registers from 127.0.0.1, more than the default ten a minute.
        limit = subprocess.run([args.server, "--data-dir", cls.data, "--registrations-per-minute", "0"],
                               capture_output=True, text=True, timeout=WAIT_SECONDS)
        if limit.returncode != 0:
            raise AssertionError("--registrations-per-minute failed: " + limit.stdout + limit.stderr)
        cls.server = ServerProcess(args.server, cls.data)
        browser, driver = chromium_parts()
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for option in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                       "--window-size=1280,800", "--lang=zh-CN",
                       f"--user-data-dir={os.path.join(cls.folder.name, 'profile')}"):
            options.add_argument(option)
        cls.driver = webdriver.Chrome(service=Service(driver), options=options)
        cls.driver.set_page_load_timeout(WAIT_SECONDS)
        cls.driver.set_script_timeout(WAIT_SECONDS)
        cls.wires = []

    @classmethod
    def tearDownClass(cls):
        for wire in cls.wires:
            wire.close()
        cls.driver.quit()
        cls.server.stop()
        cls.folder.cleanup()

    # ---- helpers ----

    @classmethod
    def new_code(cls, stem):
        cls.users += 1
        return f"{stem}{cls.users}"

    def wire(self, code, password="pw", group="01"):
        """A desktop-protocol user, registered and logged in."""
        self.assertEqual(wire_client.register(self.server.port, code, password, f"线{code}", "2.bmp", group), 2)
        client = WireClient(self.server.port)
        self.wires.append(client)
        client.login_reply = client.login(code, password)
        self.assertEqual(client.login_reply.result, 2)
        return client

    def until(self, condition, what, seconds=WAIT_SECONDS):
        try:
            return WebDriverWait(self.driver, seconds, poll_frequency=0.1).until(lambda d: condition())
        except TimeoutException:
            info = self.js("return document.getElementById('loginInfo').textContent")
            self.fail(f"timed out waiting for {what}; login info: {info!r}")

    def js(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def visible(self, element_id):
        return self.js(f"const e = document.getElementById('{element_id}'); return !!e && e.getClientRects().length > 0")

    def find(self, css):
        found = self.driver.find_elements(By.CSS_SELECTOR, css)
        return found[0] if found else None

    def open_page(self):
        # Logging out first ends the last session at the server before the next one logs in.
        if self.visible("btnLogout"):
            self.driver.find_element(By.ID, "btnLogout").click()
            self.until(lambda: self.visible("formLogin"), "the login form after logging out")
        self.driver.get(f"http://127.0.0.1:{self.server.web_port}/")
        self.until(lambda: self.visible("formLogin"), "the login form")

    def register_in_page(self, code, password, name, face):
        self.open_page()
        self.driver.find_element(By.ID, "linkRegister").click()
        self.until(lambda: self.visible("formRegister"), "the registration form")
        for element_id, value in (("edRegCode", code), ("edRegName", name), ("edRegPass", password)):
            field = self.driver.find_element(By.ID, element_id)
            field.clear()
            field.send_keys(value)
        self.js("const s = document.getElementById('cboFace'); s.value = arguments[0];"
                "s.dispatchEvent(new Event('change'))", face)
        self.driver.find_element(By.ID, "btnReg").click()
        self.until(lambda: self.visible("formLogin"), "the login form after registering")
        self.assertEqual(self.driver.find_element(By.ID, "loginInfo").text, "注册成功!")

    def login_in_page(self, code, password):
        if not self.visible("formLogin"):
            self.open_page()
        for element_id, value in (("edUserCode", code), ("edUserPass", password)):
            field = self.driver.find_element(By.ID, element_id)
            field.clear()
            field.send_keys(value)
        self.driver.find_element(By.ID, "btnLogin").click()

    def logged_in_page(self, code, password="pw"):
        # The server may not have seen the last connection of this code go yet.
        for _ in range(10):
            self.login_in_page(code, password)
            self.until(lambda: self.visible("paneContacts") or
                       self.driver.find_element(By.ID, "loginInfo").text == "用户已经在其他地方登录.",
                       f"{code}'s login")
            if self.visible("paneContacts"):
                break
        self.until(lambda: self.visible("paneContacts"), f"{code}'s contact list")
        self.until(lambda: self.find(f'details[data-group="我自己"] .contact[data-code="{code}"]'),
                   "the own item in 我自己")

    def badge(self, code):
        found = self.find(f'#contactList .contact[data-code="{code}"] .badge')
        return found.text if found else None

    def contact(self, code):
        return self.find(f'#contactList .contact[data-code="{code}"]')

    def open_conversation(self, code):
        # The list is drawn anew on each presence notice: an item found may be gone at the click.
        def clicked():
            try:
                item = self.contact(code)
                if item is None:
                    return False
                item.click()
                return True
            except StaleElementReferenceException:
                return False
        self.until(clicked, f"a click on {code}'s item")
        self.until(lambda: self.find(f'.log[data-peer="{code}"]:not([hidden])'), f"the conversation with {code}")

    def bodies(self, code, kind):
        return self.driver.find_elements(By.CSS_SELECTOR, f'.log[data-peer="{code}"] .msg-{kind} .msg-body')

    def last_body(self, code, kind, count=1):
        self.until(lambda: len(self.bodies(code, kind)) >= count, f"{count} {kind} message(s) with {code}")
        return self.bodies(code, kind)[-1]

    def text(self, element):
        return self.js("return arguments[0].textContent", element)

    def texts(self, code, kind):
        return [self.text(body) for body in self.bodies(code, kind)]

    def style(self, element, name):
        return self.js("return getComputedStyle(arguments[0])[arguments[1]]", element, name)

    def type_and_enter(self, *parts):
        field = self.driver.find_element(By.ID, "edInput")
        field.send_keys(*parts)
        field.send_keys(Keys.ENTER)

    # ---- tests ----

    def test_chat_both_ways_with_font_and_emoticon(self):
        alice = self.new_code("webalice")
        bob = self.new_code("wirebob")
        self.register_in_page(alice, "secret", "爱丽丝", "3.bmp")
        self.logged_in_page(alice, "secret")
        self.assertEqual(self.find(f'.contact[data-code="{alice}"] .contact-name').text, "爱丽丝")
        self.assertTrue(self.find(f'.contact[data-code="{alice}"] img.face').get_attribute("src").endswith("/face/3.bmp"))

        wire = self.wire(bob)
        # The browser user is online for the desktop client; the desktop one for the browser,
        # in the group the contact list reply names.
        self.assertIn(alice, wire.login_reply.content.split("\r\n"))
        self.until(lambda: self.find(f'details[data-group="我的好友"] .contact.online[data-code="{bob}"]'),
                   f"{bob} online in 我的好友")

        red_bold = pack_font("宋体", colour=0x000000FF, size=14, bold=True, italic=True)
        wire.chat(alice, "你好 /{e:smile.gif} 世界 /{e:nosuch.gif}", red_bold)
        self.until(lambda: self.badge(bob) == "1", "the unread count")
        self.open_conversation(bob)
        body = self.last_body(bob, "in")
        self.assertEqual(self.text(body), "你好  世界 /{e:nosuch.gif}")
        self.assertEqual(self.style(body, "color"), "rgb(255, 0, 0)")
        self.assertEqual(self.style(body, "fontWeight"), "700")
        self.assertEqual(self.style(body, "fontStyle"), "italic")
        self.assertAlmostEqual(float(self.style(body, "fontSize").removesuffix("px")), 14 * 4 / 3, places=1)
        pictures = body.find_elements(By.TAG_NAME, "img")
        self.assertEqual(len(pictures), 1)
        self.assertTrue(pictures[0].get_attribute("src").endswith("/emoticons/smile.gif"))
        # The picture is served: a broken image has no natural width.
        self.until(lambda: self.js("return arguments[0].complete && arguments[0].naturalWidth", pictures[0]) > 0,
                   "the emoticon picture to load")
        self.assertEqual(self.badge(bob), "")

        # From the browser: blue, bold, underlined, a picture from the picker, Shift+Enter for
        # a new line, Enter to send.
        self.js("const c = document.getElementById('edFontColor'); c.value = '#0000ff';"
                "c.dispatchEvent(new Event('input'))")
        self.driver.find_element(By.ID, "cbBold").click()
        self.driver.find_element(By.ID, "cbUnderline").click()
        field = self.driver.find_element(By.ID, "edInput")
        field.send_keys("早上好")
        self.driver.find_element(By.ID, "btnEmoticon").click()
        self.until(lambda: self.visible("emoticonPicker"), "the emoticon picker")
        self.find('.emoticon-choice[title="heart"]').click()
        field.send_keys(Keys.SHIFT, Keys.ENTER)
        field.send_keys("第二行")
        field.send_keys(Keys.ENTER)
        chat = wire.wait_for(lambda f: f.type == wire_client.CHAT and f.from_ == alice, "the browser's chat")
        self.assertEqual(chat.content, "早上好/{e:heart.gif}\n第二行")
        font = chat.font
        self.assertEqual((font["colour"], font["bold"], font["underline"], font["italic"]),
                         (0x00FF0000, True, True, False))
        self.assertEqual(field.get_attribute("value"), "")
        sent = self.last_body(bob, "out")
        self.assertEqual(self.style(sent, "color"), "rgb(0, 0, 255)")
        self.assertEqual(self.style(sent, "fontWeight"), "700")
        self.assertTrue(sent.find_element(By.TAG_NAME, "img").get_attribute("src").endswith("/emoticons/heart.gif"))

        self.save_screenshots()

        # The conversation is kept in the browser: after a reload and a new login it opens with
        # both messages, which the server does not send again.
        self.open_page()
        self.logged_in_page(alice, "secret")
        self.open_conversation(bob)
        self.until(lambda: len(self.bodies(bob, "in")) == 1 and len(self.bodies(bob, "out")) == 1,
                   "the kept conversation")
        self.assertEqual(self.texts(bob, "out"), ["早上好\n第二行"])
        self.assertEqual(self.style(self.bodies(bob, "in")[0], "color"), "rgb(255, 0, 0)")

    def save_screenshots(self):
        folder = os.environ.get("QEL_WEB_SCREENSHOTS")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        self.driver.save_screenshot(os.path.join(folder, "web-desktop.png"))
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        self.until(lambda: self.visible("edInput"), "the phone's conversation view")
        self.driver.save_screenshot(os.path.join(folder, "web-phone.png"))
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_markup_from_the_wire_shows_as_text(self):
        carol = self.new_code("webcarol")
        dave = self.new_code("wiredave")
        self.assertEqual(wire_client.register(self.server.port, carol, "pw", "卡罗尔"), 2)
        self.open_page()
        self.js("window.__ran = 0")
        self.logged_in_page(carol)
        # Not in the contact list carol got, and of a group it does not name: a stranger.
        wire = self.wire(dave, group="99")
        self.until(lambda: self.find(f'details[data-group="陌生人"] .contact.online[data-code="{dave}"]'),
                   f"{dave} among the strangers")
        cases = [
            ("<script>window.__ran = 1</script>", pack_font()),
            ('<img src=x onerror="window.__ran = 2">', pack_font()),
            ('<b>粗</b> &lt;i&gt; /{e:../../etc/passwd} /{e:smile.gif', pack_font()),
            # A hostile font name: it is a family name, never the rest of a style declaration.
            ("字体", pack_font('x";color:#00ff00', colour=0x00000080)),
        ]
        for text, font in cases:
            wire.chat(carol, text, font)
        self.open_conversation(dave)
        self.until(lambda: len(self.bodies(dave, "in")) == len(cases), "every message")
        for (text, _), body in zip(cases, self.bodies(dave, "in")):
            with self.subTest(text=text):
                self.assertEqual(self.text(body), text)
                self.assertEqual(body.find_elements(By.CSS_SELECTOR, "*"), [])
        self.assertEqual(self.style(self.bodies(dave, "in")[-1], "color"), "rgb(128, 0, 0)")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#logs script, #logs img:not(.emoticon), #logs b"), [])
        self.assertEqual(self.js("return window.__ran"), 0)

    def test_emoticon_names_are_the_drawn_ones(self):
        source = (pathlib.Path(args.source_dir) / "assets" / "EmoticonPictures.cpp").read_text(encoding="utf-8")
        drawn = [name + ".gif" for name in re.findall(r'^\s*\{"([a-z]+)", \d+, \d+,', source, re.M)]
        self.open_page()
        listed = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "import('/emoticons.js').then(m => done(m.kEmoticonNames), e => done(String(e)))")
        self.assertEqual(listed, drawn)
        # Each is served; 100 pictures at most per message.
        missing = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map(n => fetch('/emoticons/' + n).then(r => r.ok ? null : n)))"
            ".then(r => done(r.filter(n => n)))", drawn)
        self.assertEqual(missing, [])
        runs = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "import('/message-view.js').then(m => done(m.SplitEmoticons('/{e:sun.gif}'.repeat(101))))")
        self.assertEqual(sum(1 for run in runs if "emoticon" in run), 100)
        self.assertEqual(runs[-1], {"text": "/{e:sun.gif}"})

    def test_reconnect_waits_double_up_to_a_minute(self):
        self.open_page()
        # (try, random) -> wait in ms: 1 s doubling, a fifth either way, never above 60 s.
        cases = [(0, 0.5, 1000), (0, 0.0, 800), (0, 1.0, 1200), (1, 0.5, 2000), (5, 0.5, 32000),
                 (6, 0.5, 60000), (6, 1.0, 60000), (6, 0.0, 48000), (7, 0.0, 48000), (40, 1.0, 60000)]
        waits = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "import('/connection.js').then(m => done(arguments[0].map(([a, r]) => m.RetryDelay(a, () => r))))",
            [[attempt, random] for attempt, random, _ in cases])
        self.assertEqual(waits, [wait for _, _, wait in cases])

    def test_failed_logins_stay_on_the_login_form(self):
        erin = self.new_code("weberin")
        self.assertEqual(wire_client.register(self.server.port, erin, "right", "艾琳"), 2)
        cases = [
            (erin, "wrong", "用户密码不正确."),
            ("nobody" + erin, "x", f"用户nobody{erin}不存在."),
        ]
        for code, password, info in cases:
            with self.subTest(code=code):
                self.open_page()
                self.login_in_page(code, password)
                self.until(lambda: self.driver.find_element(By.ID, "loginInfo").text == info, info)
                self.assertTrue(self.visible("formLogin"))
                self.assertFalse(self.visible("paneContacts"))

    def test_kept_chats_arrive_once(self):
        frank = self.new_code("webfrank")
        gina = self.new_code("wiregina")
        self.assertEqual(wire_client.register(self.server.port, frank, "pw", "弗兰克"), 2)
        wire = self.wire(gina)
        for text in ("留言一", "留言二"):
            wire.chat(frank, text)
        # A marker: the server has handled both chats once it answers this look-up.
        wire.send(Frame(wire_client.USER_INFO, content=frank))
        wire.wait_for(lambda f: f.type == wire_client.USER_INFO, "the look-up")
        self.open_page()
        self.logged_in_page(frank)
        self.until(lambda: self.badge(gina) == "2", "two unread")
        # Acknowledged: the next login gets nothing again.
        self.open_page()
        self.logged_in_page(frank)
        self.open_conversation(gina)
        self.until(lambda: self.texts(gina, "in") == ["留言一", "留言二"], "the two kept chats")
        wire.chat(frank, "之后")
        self.until(lambda: len(self.bodies(gina, "in")) == 3, "the next chat")
        self.assertEqual(self.texts(gina, "in"), ["留言一", "留言二", "之后"])

    def test_refused_text_shows_the_servers_message(self):
        kate = self.new_code("webkate")
        leo = self.new_code("wireleo")
        self.assertEqual(wire_client.register(self.server.port, kate, "pw", "凯特"), 2)
        wire = self.wire(leo)
        self.open_page()
        self.logged_in_page(kate)
        self.open_conversation(leo)
        self.type_and_enter("笑\U0001F600")
        refusal = "文本含有GBK无法表示的字符，未发送"
        self.until(lambda: any(refusal in t.text for t in self.driver.find_elements(By.CSS_SELECTOR, "#toasts .toast")),
                   "the refusal")
        self.until(lambda: refusal in [self.text(e) for e in
                                       self.driver.find_elements(By.CSS_SELECTOR, f'.log[data-peer="{leo}"] .msg-info')],
                   "the refusal in the conversation")
        # The refused chat never reached the other side: the next one is the first it gets.
        self.type_and_enter("好")
        chat = wire.wait_for(lambda f: f.type == wire_client.CHAT, "a chat")
        self.assertEqual(chat.content, "好")

    def test_a_chat_the_server_cannot_keep_is_marked_failed(self):
        mia = self.new_code("webmia")
        ned = self.new_code("offlinened")
        self.assertEqual(wire_client.register(self.server.port, mia, "pw", "米娅"), 2)
        self.assertEqual(wire_client.register(self.server.port, ned, "pw", "内德"), 2)
        self.open_page()
        self.logged_in_page(mia)
        self.open_conversation(ned)
        # An offline addressee's file takes 1 MiB from one sender; the third of these passes it.
        for mark in "甲乙丙":
            self.js("const input = document.getElementById('edInput');"
                    "input.value = arguments[0] + 'x'.repeat(600000);"
                    "document.getElementById('btnSend').click()", mark)
        self.until(lambda: self.find(f'.log[data-peer="{ned}"] .msg-failed'), "the chat marked failed")
        failed = self.find(f'.log[data-peer="{ned}"] .msg-failed')
        self.assertEqual(self.text(failed.find_element(By.CSS_SELECTOR, ".msg-failed-why")),
                         "发送失败：服务器无法保存离线消息")
        self.assertEqual(self.text(failed.find_element(By.CSS_SELECTOR, ".msg-body"))[0], "丙")
        self.assertEqual(self.style(failed, "color"), "rgb(197, 48, 48)")

    def admin(self, *command):
        done = subprocess.run([args.server, "admin", "--data-dir", self.data, *command],
                              capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_operator_notice_and_kick(self):
        jack = self.new_code("webjack")
        self.assertEqual(wire_client.register(self.server.port, jack, "pw", "杰克"), 2)
        self.open_page()
        self.js("window.__ran = 0")
        self.logged_in_page(jack)
        notice = "今晚十点停机维护 <img src=x onerror='window.__ran = 1'>"
        self.admin("notice", notice)
        self.until(lambda: self.visible("dlgNotice"), "the notice box")
        self.assertEqual(self.driver.find_element(By.ID, "dlgNoticeTitle").text, "系统通知")
        self.assertEqual(self.text(self.find("#dlgNoticeBody .msg-body")), notice)
        self.assertEqual(self.js("return window.__ran"), 0)
        self.driver.find_element(By.ID, "btnNoticeOk").click()
        self.until(lambda: not self.visible("dlgNotice"), "the notice box to close")

        # A kick ends on the login form; a reconnect would show the banner instead.
        self.admin("kick", jack)
        self.until(lambda: self.driver.find_element(By.ID, "loginInfo").text == "您已被管理员断开",
                   "the kick on the login form")
        self.assertTrue(self.visible("formLogin"))
        self.assertFalse(self.visible("banner"))

    def test_reconnects_after_the_server_restarts(self):
        hank = self.new_code("webhank")
        ivy = self.new_code("wireivy")
        self.assertEqual(wire_client.register(self.server.port, hank, "pw", "汉克"), 2)
        self.assertEqual(wire_client.register(self.server.port, ivy, "pw", "艾薇"), 2)
        self.open_page()
        self.logged_in_page(hank)
        port, web_port = self.server.port, self.server.web_port
        self.server.stop()
        self.until(lambda: self.visible("banner") and
                   self.driver.find_element(By.ID, "banner").text.startswith("连接已断开，正在重连…"),
                   "the reconnect banner")
        self.assertTrue(self.visible("paneContacts"))
        # The page reconnects to its own origin: the server comes back on the same ports.
        type(self).server = ServerProcess(args.server, self.data, port, web_port)
        self.until(lambda: not self.visible("banner"), "the reconnect", RECONNECT_SECONDS)
        self.until(lambda: self.driver.find_element(By.ID, "labelStatus").text == "[在线]", "[在线]")
        wire = WireClient(self.server.port)
        self.wires.append(wire)
        self.assertEqual(wire.login(ivy, "pw").result, 2)
        wire.chat(hank, "重连以后")
        self.open_conversation(ivy)
        self.assertEqual(self.text(self.last_body(ivy, "in")), "重连以后")


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--source-dir", required=True)
    args, rest = parser.parse_known_args()
    browser, driver = chromium_parts()
    if webdriver is None or not browser or not driver:
        print("skipped: chromium, chromedriver or python3-selenium is not installed")
        return SKIP
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
