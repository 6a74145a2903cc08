// The real program in a real window under Xvfb, driven through WebKitWebDriver: the page loaded from
// the embedded assets talks to the core through the bridge, refused operations reach the page as
// errors, only the application's own top-level page may invoke anything, the page's policy keeps other
// frames out, the user agreement stands before the page until it is accepted, closing the window only
// hides it, and the page can end the process with exit code 0. Every page is reached by clicking from "/" and
// shot at the usual window size and at the minimum, into the test's output folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/updater.h"
#include "support/comes_true.h"
#include "support/stand_in_cloud.h"

// Last: its macros (None, Bool, Status) would rename things in the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cairo/cairo-xlib.h>

extern char** environ;

namespace quillfen {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kReplyTextFromFrames = "invocations are accepted only from the application's own page";

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// How long a script the test runs in the page looks for what it waits for before it gives up and says what it
// saw (the scripts below give up after 120000 ms too): far above what any page takes, even on a busy machine.
// The driver lets a script run longer still, and the test waits for the driver's answer longer again, so that a
// script's own report is what a failure shows.
constexpr int kPageWaitLimitMs = 120'000;
constexpr std::chrono::milliseconds kScriptLimit{300'000};
constexpr std::chrono::seconds kDriverAnswerLimit{360};

// Whether the driver at `client` answers, within a ceiling far above how long it takes to start; the client
// then waits for each answer as long as a script may run.
bool driver_answers(httplib::Client& client) {
  client.set_read_timeout(kDriverAnswerLimit);
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto status = client.Get("/status"); status && status->status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The end of a log: its last 4000 characters.
std::string end_of_log(const std::string& log) { return log.size() > 4000 ? log.substr(log.size() - 4000) : log; }

// Whether `holds` comes true up to `ceiling`, far above how long it usually takes. What it asks is often the
// driver or the program's files, so it asks less often than a unit test does.
bool comes_true(const std::function<bool()>& holds, std::chrono::seconds ceiling = 120s) {
  return testing::comes_true(holds, ceiling, 50ms);
}

// What the test asks the driver for: the program `binary` started with automation, and scripts allowed to run
// for as long as they may wait.
Json driver_capabilities(const fs::path& binary) {
  return {{"capabilities",
           {{"alwaysMatch",
             {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", Json::array({"--automation"})}}},
              {"timeouts", {{"script", kScriptLimit.count()}}}}}}}};
}

// Sends one invocation, with request id `id`, through the page's wire protocol and hands the reply's text, as
// the core wrote it, to WebDriver's callback.
constexpr const char* kRawInvoke = R"js(
const [cmd, args, id, done] = arguments;
const timer = setTimeout(() => done('{"noReply":true}'), 120000);
const onReply = (event) => {
  const reply = JSON.parse(event.detail);
  if (reply.id !== id) return;
  clearTimeout(timer);
  window.removeEventListener('quillfen:reply', onReply);
  done(event.detail);
};
window.addEventListener('quillfen:reply', onReply);
window.dispatchEvent(new CustomEvent('quillfen:invoke', { detail: JSON.stringify({ id, cmd, args }) }));
)js";

// The same invocation sent from inside the page's first frame.
constexpr const char* kRawInvokeInFrame = R"js(
const [cmd, args, id, done] = arguments;
const target = document.querySelector('iframe').contentWindow;
const timer = setTimeout(() => done('{"noReply":true}'), 120000);
const onReply = (event) => {
  const reply = JSON.parse(event.detail);
  if (reply.id !== id) return;
  clearTimeout(timer);
  target.removeEventListener('quillfen:reply', onReply);
  done(event.detail);
};
target.addEventListener('quillfen:reply', onReply);
target.dispatchEvent(new target.CustomEvent('quillfen:invoke', { detail: JSON.stringify({ id, cmd, args }) }));
)js";

// Waits until the home page shows the core's answer (or its error).
constexpr const char* kAwaitRoundTrip = R"js(
const done = arguments[arguments.length - 1];
const started = Date.now();
const poll = () => {
  const version = document.querySelector('[data-testid=core-version]');
  const error = document.querySelector('[data-testid=core-error]');
  if (version || error) return done({ version: version && version.textContent, error: error && error.textContent });
  if (Date.now() - started > 120000) return done({ timeout: true });
  setTimeout(poll, 50);
};
poll();
)js";

// Whether an element is drawn: the scripts that look at the page begin with this.
constexpr const char* kShownOnScreen = R"js(
// The content of a closed <details> keeps its boxes in WebKit but is not drawn.
const folded = (e) => {
  const details = e.closest('details:not([open])');
  return details !== null && !details.querySelector(':scope > summary')?.contains(e);
};
const shown = (e) => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden' && !folded(e);
};
)js";

// Reaches a page as a user does, from its home page at `home`: a page elsewhere goes to "/" first, and the
// walk starts once the home page it hands over to is shown. Then one step after the other, each waiting until
// its control is there and can be used: a step clicks the `nth` element whose whole text is `text`, types
// `value` into the field labelled `label`, or ticks the first checkbox. Ends once the address matches
// `address` and the page shows `ready` with nothing still loading and has settled.
// A step's result is what the page shows once it has settled after it: every call it asked the core for since
// then has been answered, and nothing has crossed between the core and the page, no picture is still loading
// and no animation still running, for a few looks in a row. Each control's place is noted from then on; one
// that later moves by more than a few pixels is reported in `moved`. Until a held answer has been handed over,
// a call the page makes on its own later (a timer's, a poll's) is part of what it shows: the notes start anew
// once it has settled again.
// The answers to the commands named in `held`, asked at the page from the way's last step on, are kept from the
// page until it has settled without them; then they are handed over one by one, in the order named, the page
// settling after each: so an answer that comes late comes late every time, and whatever it moves is reported.
// `released` counts the answers held back and handed over.
// Each of `pushed` ({event, payload}) is sent to the page as the core sends an event, once the page, from the
// way's last step on, starts listening for it: to the first listener, as soon as its subscription is answered.
// `delivered` counts them. After `limit` ms the walk ends, saying where it stopped and what it waited for.
constexpr const char* kWalkFromHome = R"js(
const [home, steps, address, ready, held, pushed, limit, done] = arguments;
const started = Date.now();
const wholeText = (text) => [...document.querySelectorAll('body *')].filter((e) =>
  e.textContent.trim() === text && ![...e.children].some((c) => c.textContent.trim() === text));
const heldCalls = new Map();
const heldAnswers = [];
let releasing = false;
let released = 0;
// The held commands whose answer the page has been handed: the walk ends only once it holds every one, however
// long the page takes to ask.
const handedOver = new Set();
// The page's calls not answered yet, the held ones aside.
const awaited = new Map();
// Calls, answers and events that have crossed between the core and the page.
let crossings = 0;
// The subscriptions asked for the events to push, by call; then the events not yet pushed.
const listening = new Map();
const toPush = [...pushed];
let delivered = 0;
// The step to take next.
let next = 0;
const parse = (event) => { try { return JSON.parse(event.detail); } catch { return {}; } };
const arrived = () => new RegExp(`^#${address}$`).test(location.hash);
const onInvoke = (event) => {
  crossings += 1;
  const call = parse(event);
  const lastStep = arrived() && next >= steps.length - 1;
  if (lastStep && held.includes(call.cmd)) heldCalls.set(call.id, call.cmd);
  else awaited.set(call.id, call.cmd);
  if (lastStep && call.cmd === 'plugin:event|listen' && toPush.some((event) => event.event === call.args?.event)) {
    listening.set(call.id, call.args);
  }
};
// The core's event message: {"callback": handler, "payload": {"event", "id": the subscription, "payload"}}.
const push = (subscription, eventId) => {
  const index = toPush.findIndex((event) => event.event === subscription.event);
  if (index < 0) return;
  const [{ event, payload }] = toPush.splice(index, 1);
  const message = { callback: subscription.handler, payload: { event, id: eventId, payload } };
  dispatchEvent(new CustomEvent('quillfen:push', { detail: JSON.stringify(message) }));
  delivered += 1;
};
// Listening while capturing runs before the bridge's own listener on the window.
const onReply = (event) => {
  crossings += 1;
  const reply = parse(event);
  awaited.delete(reply.id);
  if (listening.has(reply.id)) {
    const subscription = listening.get(reply.id);
    listening.delete(reply.id);
    // Once the page has its subscription's answer.
    if (reply.ok) setTimeout(() => push(subscription, reply.value), 0);
  }
  if (releasing || !heldCalls.has(reply.id)) return;
  event.stopImmediatePropagation();
  heldAnswers.push({ cmd: heldCalls.get(reply.id), detail: event.detail });
  heldCalls.delete(reply.id);
};
const onPush = () => { crossings += 1; };
addEventListener('quillfen:invoke', onInvoke);
addEventListener('quillfen:reply', onReply, true);
addEventListener('quillfen:push', onPush, true);
const handOver = (answer) => {
  releasing = true;
  dispatchEvent(new CustomEvent('quillfen:reply', { detail: answer.detail }));
  releasing = false;
  released += 1;
  handedOver.add(answer.cmd);
};
// The next held answer in the order named, once it has come.
const nextHeld = () => {
  for (const cmd of held) {
    const index = heldAnswers.findIndex((answer) => answer.cmd === cmd);
    if (index >= 0) return heldAnswers.splice(index, 1)[0];
  }
  return null;
};
const finish = (result) => {
  removeEventListener('quillfen:invoke', onInvoke);
  removeEventListener('quillfen:reply', onReply, true);
  removeEventListener('quillfen:push', onPush, true);
  for (let answer = nextHeld(); answer; answer = nextHeld()) handOver(answer);
  done({ ...result, moved, released, delivered });
};
// How many looks in a row have found the page settled: every call answered, nothing crossed since the look
// before, every picture and font loaded, no animation that ends still running.
let settledLooks = 0;
let crossingsSeen = -1;
const look = () => {
  const quiet = crossings === crossingsSeen;
  crossingsSeen = crossings;
  const settled = quiet && awaited.size === 0 && [...document.images].every((image) => image.complete) &&
                  document.fonts.status === 'loaded' &&
                  document.getAnimations().every((animation) => animation.playState !== 'running' ||
                                                 animation.effect?.getComputedTiming().endTime === Infinity);
  settledLooks = settled ? settledLooks + 1 : 0;
};
// A control in a box that scrolls by itself (a conversation following its newest message) moves with the box.
const inScrollingBox = (e) => {
  for (let box = e.parentElement; box && box !== document.body; box = box.parentElement) {
    const overflow = getComputedStyle(box).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll') && box.scrollHeight > box.clientHeight) return true;
  }
  return false;
};
const moved = [];
let places = new Map();
let placesOf = '';
// Whether the controls' places are being noted: from the moment the last step's result is in.
let noting = false;
const notePlaces = () => {
  // A new page, a resized window or the remote call's banner arriving over the page start the notes anew.
  const of = `${location.hash} ${innerWidth}x${innerHeight} ${document.querySelectorAll('.locate-ping-banner').length}`;
  if (of !== placesOf) [places, placesOf] = [new Map(), of];
  for (const control of document.querySelectorAll('button, a[href], input, select, textarea')) {
    if (!shown(control) || inScrollingBox(control)) continue;
    const r = control.getBoundingClientRect();
    const at = [Math.round(r.left + scrollX), Math.round(r.top + scrollY)];
    const first = places.get(control);
    if (!first) {
      places.set(control, at);
    } else if (Math.abs(at[0] - first[0]) > 4 || Math.abs(at[1] - first[1]) > 4) {
      const name = (control.textContent.trim() || control.getAttribute('aria-label') || control.tagName).slice(0, 30);
      moved.push(`${name} on ${location.hash}: from ${first} to ${at}`);
      places.set(control, at);
    }
  }
};
const startNotesAnew = () => {
  noting = false;
  places = new Map();
};
const type = (label, value) => {
  const field = document.querySelector(`[aria-label="${label}"]`);
  if (!field) return false;
  const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, 'value').set.call(field, value);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
};
const act = (step) => {
  if (step.label) return type(step.label, step.value);
  if (step.checkbox) {
    const box = document.querySelector('input[type=checkbox]');
    if (!box) return false;
    box.click();
    return true;
  }
  const target = wholeText(step.text)[step.nth || 0];
  if (!target || target.disabled || target.closest('button:disabled')) return false;
  target.click();
  return true;
};
// The way to the settings in a home page's header; the ones shown before the walk went home do not count.
const entries = () => wholeText('⚙️ 设置');
const before = new Set(location.hash === `#${home}` ? [] : entries());
if (location.hash !== `#${home}`) location.hash = '#/';
const poll = () => {
  // Before the driver's own time-out, so that the test learns where the walk stopped.
  if (Date.now() - started > limit) {
    return finish({ timeout: next < steps.length ? steps[next] : 'page', at: location.hash,
                    waiting: [...awaited.values(), ...heldCalls.values()],
                    notHandedOver: held.filter((cmd) => !handedOver.has(cmd)),
                    text: document.body.innerText.slice(0, 600) });
  }
  look();
  // The page asked for more on its own before anything held came: what it shows with the answer is the step's.
  if (noting && released === 0 && awaited.size > 0) startNotesAnew();
  if (!noting && settledLooks >= 2) noting = true;
  if (noting) notePlaces();
  if (next === 0 && !(location.hash === `#${home}` && entries().some((entry) => !before.has(entry)))) {
    return setTimeout(poll, 50);
  }
  if (next < steps.length) {
    if (act(steps[next])) {
      next += 1;
      startNotesAnew();
      settledLooks = 0;
    }
    return setTimeout(poll, 100);
  }
  const there = arrived() && document.body.innerText.includes(ready) && !document.querySelector('.loading');
  if (there && noting && settledLooks >= 3) {
    // A held call still on its way, or not yet asked (a busy page asks late), is waited for: its answer is the
    // page's to take, after the others.
    const answer = nextHeld();
    const allHandedOver = heldCalls.size === 0 && held.every((cmd) => handedOver.has(cmd));
    if (!answer && allHandedOver) return finish({ hash: location.hash });
    if (answer) {
      handOver(answer);
      settledLooks = 0;
    }
  }
  setTimeout(poll, 50);
};
poll();
)js";

// What the page shows wrongly in the window as it is: `wrapped`, the buttons whose text runs over more than one
// line; `touching`, a button less than 4 pixels from another button, or from a line drawn beside it (the edge of
// a card or a field, a row's rule) that does not enclose it, side by side or one above the other, both in a
// dialog or both outside it; `covered`, the controls that, at some point while the page is scrolled from top to
// bottom, lie under another element (a control clipped by a scrolling box of its own, or behind an open dialog's
// overlay, is not counted). Ends scrolled to the top.
constexpr const char* kLayoutFaults = R"js(
const name = (e) => (e.textContent.trim() || e.getAttribute('aria-label') || e.tagName).slice(0, 30);
const wrapped = [...document.querySelectorAll('button')].filter((button) => {
  if (!shown(button) || button.children.length > 0 || !button.textContent.trim()) return false;
  const range = document.createRange();
  range.selectNodeContents(button);
  return new Set([...range.getClientRects()].map((line) => Math.round(line.top))).size > 1;
}).map(name);
const buttons = [...document.querySelectorAll('button')].filter(shown);
// Whether an element draws a line on its `side` ("Top", "Right", "Bottom", "Left"): a button counts as a whole.
const drawn = (e, side) => {
  if (e.tagName === 'BUTTON') return true;
  const style = getComputedStyle(e);
  return parseFloat(style[`border${side}Width`]) > 0 && style[`border${side}Style`] !== 'none' &&
         !/^(transparent|rgba\(.*, 0\))$/.test(style[`border${side}Color`]);
};
const lined = [...document.querySelectorAll('body *')].filter((e) =>
  shown(e) && ['Top', 'Right', 'Bottom', 'Left'].some((side) => drawn(e, side)));
const touching = new Set();
const near = (gap) => gap > -1 && gap < 4;
// A dialog and the page behind its overlay are drawn apart.
const layer = (e) => e.closest('.modal-backdrop');
for (const button of buttons) {
  for (const other of lined) {
    if (button === other || button.contains(other) || other.contains(button) || layer(button) !== layer(other)) continue;
    const [a, b] = [button.getBoundingClientRect(), other.getBoundingClientRect()];
    const across = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > Math.min(a.height, b.height) / 2;
    const along = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0;
    const isButton = other.tagName === 'BUTTON';
    if (across && near(b.left - a.right) && drawn(other, 'Left')) touching.add(`${name(button)} | ${name(other)}`);
    if (across && !isButton && near(a.left - b.right) && drawn(other, 'Right')) {
      touching.add(`${name(other)} | ${name(button)}`);
    }
    if (along && near(b.top - a.bottom) && drawn(other, 'Top')) touching.add(`${name(button)} / ${name(other)}`);
    if (along && !isButton && near(a.top - b.bottom) && drawn(other, 'Bottom')) {
      touching.add(`${name(other)} / ${name(button)}`);
    }
  }
}
const clipped = (e, x, y) => {
  for (let box = e.parentElement; box; box = box.parentElement) {
    if (getComputedStyle(box).overflow === 'visible') continue;
    const r = box.getBoundingClientRect();
    if (x < r.left || x > r.right || y < r.top || y > r.bottom) return true;
  }
  return false;
};
// An open dialog's overlay lies over the page behind it on purpose.
const behindDialog = (control, hit) => {
  const overlay = hit.closest('.modal-backdrop');
  return overlay !== null && !overlay.contains(control);
};
// Its middle and four points around it, in small scroll steps, so that a fixed bar is caught over any control.
const covered = new Set();
const points = [[0.5, 0.5], [0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
for (let top = 0; ; top += 20) {
  scrollTo(0, top);
  for (const control of [...document.querySelectorAll('button, a[href], input, select, textarea')].filter(shown)) {
    const r = control.getBoundingClientRect();
    if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) continue;
    for (const [fx, fy] of points) {
      const [x, y] = [r.left + r.width * fx, r.top + r.height * fy];
      const hit = document.elementFromPoint(x, y);
      if (hit && !control.contains(hit) && !hit.contains(control) && !clipped(control, x, y) &&
          !behindDialog(control, hit)) {
        covered.add(`${name(control)} under ${name(hit)}`);
      }
    }
  }
  if (top + innerHeight >= document.documentElement.scrollHeight) break;
}
scrollTo(0, 0);
return { wrapped, touching: [...touching], covered: [...covered] };
)js";

// Every text of the page that speaks of logging in, each with the element that holds it.
constexpr const char* kLoginOffers = R"js(
return [...document.querySelectorAll('body *')]
  .filter((e) => [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.includes('登录')))
  .map((e) => `${e.tagName}: ${e.textContent.trim().slice(0, 80)}`);
)js";

// The first viewable top-level window on the display for which `wanted` holds. None when there is none.
std::optional<Window> first_top_level(Display* display,
                                      const std::function<bool(Window, const XWindowAttributes&)>& wanted) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
        wanted(children[i], attributes)) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The program's main window on the X display the test runs on: the viewable top-level window of the
// program's class that is at least the main window's minimum size. None when there is none.
std::optional<Window> main_window_on_display(Display* display) {
  return first_top_level(display, [display](Window window, const XWindowAttributes& attributes) {
    if (attributes.width < 900 || attributes.height < 600) return false;
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return false;
    const bool ours = hint.res_name != nullptr && std::string(hint.res_name) == "quillfen-client";
    XFree(hint.res_name);
    XFree(hint.res_class);
    return ours;
  });
}

// Writes the program's main window, as the X server shows it, to `path` as a PNG; answers the size shot
// (0 by 0 when there was no window to shoot or the file could not be written).
std::pair<int, int> shoot_main_window(const fs::path& path) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {0, 0};
  std::pair<int, int> shot{0, 0};
  XWindowAttributes attributes{};
  if (const auto window = main_window_on_display(display);
      window && XGetWindowAttributes(display, *window, &attributes) != 0) {
    cairo_surface_t* surface =
        cairo_xlib_surface_create(display, *window, attributes.visual, attributes.width, attributes.height);
    if (cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS) {
      shot = {attributes.width, attributes.height};
    }
    cairo_surface_destroy(surface);
  }
  XCloseDisplay(display);
  return shot;
}

// The share of the pixels of a box of the page (its viewport rectangle `rect`, with left, top, width and height
// in CSS pixels) whose colour, as the X server shows the main window, is within `tolerance` of `rgb`; the page is
// taken to fill the window's bottom, below any window chrome. -1 when the window could not be read.
double share_of_colour(const Json& rect, int page_height, const std::array<int, 3>& rgb, int tolerance = 40) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  double share = -1;
  XWindowAttributes attributes{};
  if (const auto window = main_window_on_display(display);
      window && XGetWindowAttributes(display, *window, &attributes) != 0) {
    const int left = static_cast<int>(rect.value("left", 0.0));
    const int top = attributes.height - page_height + static_cast<int>(rect.value("top", 0.0));
    const int width = std::min(static_cast<int>(rect.value("width", 0.0)), attributes.width - left);
    const int height = std::min(static_cast<int>(rect.value("height", 0.0)), attributes.height - top);
    if (left >= 0 && top >= 0 && width > 0 && height > 0) {
      if (XImage* image = XGetImage(display, *window, left, top, width, height, AllPlanes, ZPixmap)) {
        int near = 0;
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const int channels[3] = {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
                                     static_cast<int>(pixel & 0xff)};
            bool close = true;
            for (int c = 0; c < 3; ++c) close = close && std::abs(channels[c] - rgb[c]) <= tolerance;
            near += close ? 1 : 0;
          }
        }
        share = static_cast<double>(near) / (width * height);
        XDestroyImage(image);
      }
    }
  }
  XCloseDisplay(display);
  return share;
}

// What the window manager sends when the user closes a window with its close button.
void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// A desktop's tray on the session bus the test runs in (ctest starts it under dbus-run-session): a
// StatusNotifierWatcher with a host registered, as a desktop panel provides it, so that closing the main
// window hides it. Where the test has no bus there is no tray host, and closing the window ends the program.
class StandInTrayHost : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> owned;
    auto owned_future = owned.get_future();
    thread_ = std::thread([this, &owned] {
      g_main_context_push_thread_default(context_);
      owned.set_value(serve());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ASSERT_TRUE(owned_future.get()) << "the stand-in tray host could not take its name on the session bus";
  }

  void TearDown() override {
    if (loop_ == nullptr) return;
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  static constexpr const char* kInterface = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
    const std::string_view asked(name);
    if (asked == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (asked == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  // On the loop's thread: the watcher's object, and its well-known name.
  bool serve() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{call, property, nullptr, {}};
    const guint object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                           nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint answer = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    return object != 0 && answer == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

[[maybe_unused]] const auto* const tray_host = ::testing::AddGlobalTestEnvironment(new StandInTrayHost);

// The main window of process `pid` on the display, mapped and viewable; none when it has none.
std::optional<Window> window_of_process(Display* display, pid_t pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  return first_top_level(display, [display, pid_atom, pid](Window window, const XWindowAttributes& attributes) {
    if (attributes.width < 900) return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left, &data) !=
        Success) {
      return false;
    }
    const bool ours = data != nullptr && items == 1 && format == 32 &&
                      *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    if (data != nullptr) XFree(data);
    return ours;
  });
}

// Starts the program itself, beside the one the driver runs, with this process's environment changed by
// `changes`, its output going to `log`.
pid_t start_program(const std::vector<std::pair<std::string, std::string>>& changes, const fs::path& log) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    const bool changed = std::ranges::any_of(changes, [&](const auto& change) {
      return variable.starts_with(change.first + "=");
    });
    if (!changed) variables.push_back(variable);
  }
  for (const auto& [name, value] : changes) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char* argv[] = {const_cast<char*>(QUILLFEN_CLIENT_BINARY), nullptr};
  pid_t pid = 0;
  const int started = posix_spawn(&pid, QUILLFEN_CLIENT_BINARY, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

// The exit code of `pid` once it ends within `limit`; none when it is still running then (it is then
// killed) or was ended by a signal.
std::optional<int> exit_code_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

class WholeProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("quillfen-whole-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    std::error_code ignored;
    fs::remove_all(QUILLFEN_PAGE_SHOTS, ignored);
    fs::create_directories(QUILLFEN_PAGE_SHOTS);
    // The driver starts the program itself; this wrapper keeps the program's exit code.
    const auto wrapper = folder_ / "client.sh";
    std::ofstream(wrapper) << "#!/bin/sh\n\"" << QUILLFEN_CLIENT_BINARY << "\" \"$@\"\necho $? > \""
                           << (folder_ / "exit-code").string() << "\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);

    // The user agreement was accepted earlier, so the page shows the application rather than the agreement.
    fs::create_directories(folder_ / "data" / "quillfen");
    std::ofstream(folder_ / "data" / "quillfen" / "protocol_acceptance.json")
        << R"({"version": "v1.7", "accepted_at": 1765000000, "hardware_id": "hw", "duration_read_secs": 12, )"
           R"("scrolled_to_bottom": true})";
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    // The guardian's first round cleans the temporary folder for real, and the disk page measures it: both get
    // a folder of the test's own, never this machine's shared one. A marker there shows that nothing outside
    // the test's folder is touched.
    real_temp_ = fs::temp_directory_path();
    fs::create_directories(folder_ / "temp");
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) ::setenv(name, (folder_ / "temp").c_str(), 1);
    ::unsetenv("SystemRoot");
    outside_marker_ = real_temp_ / ("quillfen-whole-marker-" + std::to_string(::getpid()));
    std::ofstream(outside_marker_) << "left alone";
    std::ofstream(folder_ / "temp" / "stale.tmp") << "left over";
    // A clean-up leaves what was changed in the last day; this one is older.
    fs::last_write_time(folder_ / "temp" / "stale.tmp", fs::file_time_type::clock::now() - std::chrono::hours(48));
    std::ofstream(folder_ / "temp" / "fresh.tmp") << "in use";
    // The driver hands its environment to the program it starts, so the program talks to this stand-in.
    // Room for a network lane full of held answers and open streams, and as many again beside them.
    cloud_ = std::make_unique<testing::StandInCloud>(2 * shell::Bridge::kMostCommandThreads);
    ::setenv("HOME_API_BASE", cloud_->base_url().c_str(), 1);
    // Until a test scripts the feed, the stand-in answers 404 and the page offers no update.
    ::setenv("QUILLFEN_UPDATE_FEED", (cloud_->base_url() + "/downloads/pc/latest.json").c_str(), 1);
    ::setenv("QUILLFEN_LOG", "quillfen_client=info", 1);
    // The desktop's opener, in place of the user's browser: it writes down the address it was given.
    fs::create_directories(folder_ / "bin");
    std::ofstream(folder_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \""
                                                << (folder_ / "opened").string() << "\"\n";
    fs::permissions(folder_ / "bin" / "xdg-open", fs::perms::owner_all);
    // The checkup's ping, answering as Linux's ping does, so that no test ever reaches the network.
    std::ofstream(folder_ / "bin" / "ping")
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" << (folder_ / "pinged").string() << "\"\n"
        << "printf 'PING 8.8.8.8 (8.8.8.8) 56(84) bytes of data.\\n64 bytes from 8.8.8.8: icmp_seq=1 ttl=117 time=23.4 ms\\n'\n";
    fs::permissions(folder_ / "bin" / "ping", fs::perms::owner_all);
    ::setenv("PATH", ((folder_ / "bin").string() + ":" + ::getenv("PATH")).c_str(), 1);
    ::setenv("QUILLFEN_LOG_COLOR", "never", 1);

    const int port = free_loopback_port();
    const std::string port_option = "--port=" + std::to_string(port);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_path = (folder_ / "driver.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_option.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&driver_, "WebKitWebDriver", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    ASSERT_TRUE(driver_answers(*client_)) << read_file(folder_ / "driver.log");
    const Json session = post("/session", driver_capabilities(wrapper));
    ASSERT_TRUE(session["value"].contains("sessionId")) << session.dump();
    session_ = "/session/" + session["value"]["sessionId"].get<std::string>();
    // The guardian's first round runs as the program starts; it rewrites the checkup cache and cleans caches the
    // tests below fill, so they start once it is done.
    guardian_state_after_first_round(120s);
  }

  static void TearDownTestSuite() {
    if (!session_.empty()) client_->Delete(session_.c_str());
    if (driver_ > 0) {
      ::kill(driver_, SIGTERM);
      ::waitpid(driver_, nullptr, 0);
    }
    client_.reset();
    cloud_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    fs::remove(outside_marker_, ignored);
  }

  static Json post(const std::string& path, const Json& body) {
    const auto response = client_->Post(path.c_str(), body.dump(), "application/json");
    if (!response) return Json{{"value", {{"error", "no answer from the driver"}}}};
    return Json::parse(response->body, nullptr, false);
  }

  static Json run_async(const std::string& script, Json args = Json::array()) {
    return post(session_ + "/execute/async", {{"script", script}, {"args", std::move(args)}})["value"];
  }

  // Ids for the requests the test's scripts send through the page's wire protocol, `count` in a row: one counter
  // hands out every one, so no two requests can share an id, whichever page or frame sent them. They start far
  // above the ids the page's own bridge counts up from 1.
  static std::int64_t request_ids(std::int64_t count = 1) {
    static std::int64_t next = 1'000'000;
    const std::int64_t first = next;
    next += count;
    return first;
  }

  static Json invoke(const std::string& command, Json args = Json::object()) {
    const Json reply = run_async(kRawInvoke, Json::array({command, std::move(args), request_ids()}));
    return reply.is_string() ? Json::parse(reply.get<std::string>(), nullptr, false) : reply;
  }

  static std::string program_log() { return read_file(folder_ / "driver.log"); }

  // One step of the way to a page; see kWalkFromHome.
  static Json click(const std::string& text, int nth = 0) { return {{"text", text}, {"nth", nth}}; }
  static Json type_into(const std::string& label, const std::string& value) {
    return {{"label", label}, {"value", value}};
  }

  // A page, and the way a user reaches it from the home page at `home` (see kWalkFromHome). The shot shows
  // the page scrolled to the element whose whole text is `shown`, when there is one.
  struct Visit {
    std::string name;
    std::string home;
    Json steps;
    std::string address;
    std::string ready;
    std::string shown = {};
    // Commands whose answers the page gets only once it has settled without them.
    std::vector<std::string> held = {};
    // Events ({"event", "payload"}) sent to the page as the core sends them, once it listens for them.
    Json pushed = Json::array();
  };

  // Walks to the page; no control may move on the way unless a step moved it.
  static Json walk(const Visit& visit) {
    const Json reached =
        run_async(std::string(kShownOnScreen) + kWalkFromHome,
                  Json::array({visit.home, visit.steps, visit.address, visit.ready, visit.held, visit.pushed,
                               kPageWaitLimitMs}));
    if (reached.contains("hash")) {
      const std::string page = visit.name.empty() ? visit.address : visit.name;
      const Json moved = reached.value("moved", Json::array());
      EXPECT_EQ(moved, Json::array()) << page << ": controls moved without a click";
      EXPECT_GE(reached.value("released", 0u), visit.held.size()) << page << ": the held answers were not all asked for";
      EXPECT_EQ(reached.value("delivered", 0u), visit.pushed.size())
          << page << ": the page did not listen for every event pushed";
    }
    return reached;
  }

  // Walks to each page and shoots it, at the usual window size and then at the window's minimum, into the
  // test's output folder as "{nn}-{name}-{width}x{height}.png". At the minimum no page may need a sideways
  // scroll. The window is resized once per size, not once per page.
  static constexpr std::array<std::pair<int, int>, 2> kShotSizes{std::pair{1200, 800}, std::pair{900, 600}};

  static void shoot_pages(const std::vector<Visit>& visits) {
    for (const auto& [width, height] : kShotSizes) {
      post(session_ + "/window/rect", {{"width", width}, {"height", height}});
      int number = shots_taken_;
      for (const Visit& visit : visits) {
        ++number;
        const Json reached = walk(visit);
        if (!reached.contains("hash")) {
          ADD_FAILURE() << visit.name << ": " << reached.dump() << program_log();
          continue;
        }
        shoot_shown_page(visit.name, visit.address, number, width, height, visit.shown);
      }
    }
    shots_taken_ += static_cast<int>(visits.size());
  }

  // Shoots the page the window shows now, at `address`, at both sizes without leaving it: for a page whose
  // state came from something else than the clicks that reach it.
  static void shoot_page_as_shown(const std::string& name, const std::string& address, const std::string& shown) {
    ++shots_taken_;
    for (const auto& [width, height] : kShotSizes) {
      post(session_ + "/window/rect", {{"width", width}, {"height", height}});
      shoot_shown_page(name, address, shots_taken_, width, height, shown);
    }
  }

  // The shot "{nn}-{name}-{width}x{height}.png" of the page the window shows, and the checks of its layout.
  static void shoot_shown_page(const std::string& name, const std::string& address, int number, int width, int height,
                               const std::string& scrolled_to) {
    if (!scrolled_to.empty()) {
      const Json found = post(session_ + "/execute/sync",
                              {{"script", "const e = [...document.querySelectorAll('body *')].find((e) => "
                                          "e.textContent.trim() === arguments[0]); e?.scrollIntoView(); return !!e;"},
                               {"args", Json::array({scrolled_to})}})["value"];
      EXPECT_EQ(found, true) << name << " shows no " << scrolled_to;
    }
    const Json shown = post(session_ + "/execute/sync",
                            {{"script", "const e = document.documentElement; return [location.hash, e.scrollWidth, "
                                        "e.clientWidth];"},
                             {"args", Json::array()}})["value"];
    EXPECT_EQ(shown[0], "#" + address) << name << " left its address before it was shot";
    EXPECT_LE(shown[1].get<int>(), shown[2].get<int>()) << name << " needs a sideways scroll at " << width << "x" << height;
    char file[160];
    std::snprintf(file, sizeof file, "%02d-%s-%dx%d.png", number, name.c_str(), width, height);
    EXPECT_EQ(shoot_main_window(fs::path(QUILLFEN_PAGE_SHOTS) / file), std::pair(width, height)) << name;
    const Json faults = post(session_ + "/execute/sync",
                             {{"script", std::string(kShownOnScreen) + kLayoutFaults}, {"args", Json::array()}})["value"];
    EXPECT_EQ(faults.value("wrapped", Json()), Json::array())
        << name << ": buttons whose text breaks over lines at " << width << "x" << height;
    EXPECT_EQ(faults.value("touching", Json()), Json::array())
        << name << ": buttons without room beside or above another button or a line at " << width << "x" << height;
    EXPECT_EQ(faults.value("covered", Json()), Json::array())
        << name << ": controls lying under something at " << width << "x" << height;
  }

  // The share of the first element `selector` finds whose colour is near `rgb`, as the window shows it (see
  // share_of_colour); -1 when there is no such element.
  static double share_of_element_in_colour(const std::string& selector, const std::array<int, 3>& rgb) {
    const Json box = post(session_ + "/execute/sync",
                          {{"script", "const e = document.querySelector(arguments[0]); if (!e) return null; "
                                      "const r = e.getBoundingClientRect(); return { rect: { left: r.left, top: r.top, "
                                      "width: r.width, height: r.height }, height: innerHeight };"},
                           {"args", Json::array({selector})}})["value"];
    if (!box.is_object()) return -1;
    return share_of_colour(box["rect"], box.value("height", 0), rgb);
  }

  // The guardian's state once its first maintenance round is saved; null when none is saved within `limit`.
  static Json guardian_state_after_first_round(std::chrono::seconds limit) {
    const auto path = folder_ / "data" / "quillfen" / "guardian_state.json";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const Json state = Json::parse(read_file(path), nullptr, false);
      if (state.is_object() && state.value("last_maintenance_at", 0) > 0) return state;
      std::this_thread::sleep_for(100ms);
    }
    return Json();
  }

  static inline fs::path folder_;
  static inline int shots_taken_ = 0;
  static inline fs::path real_temp_;
  static inline fs::path outside_marker_;
  static inline pid_t driver_ = 0;
  static inline std::unique_ptr<httplib::Client> client_;
  static inline std::string session_;
  static inline std::unique_ptr<testing::StandInCloud> cloud_;
};

// Nobody has logged in to this computer yet, so the home page hands over to the work home, which shows the
// hardware fingerprint it asked the core for.
TEST_F(WholeProgram, PageFromTheEmbeddedAssetsCompletesARoundTripWithTheCore) {
  const Json shown = run_async(R"js(
const done = arguments[0];
const started = Date.now();
const poll = () => {
  const shown = /硬件指纹\s*([0-9a-f]{8})…/.exec(document.body.innerText);
  if (location.hash === '#/work' && shown) return done({ href: location.href, fingerprint: shown[1] });
  if (Date.now() - started > 120000) return done({ timeout: true, text: document.body.innerText.slice(0, 400) });
  setTimeout(poll, 50);
};
poll();
)js");
  EXPECT_EQ(shown.value("href", ""), "quillfen://localhost/index.html#/work") << shown.dump();
  const Json id = invoke("get_hardware_id").value("value", Json());
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_EQ(shown.value("fingerprint", ""), id.get<std::string>().substr(0, 8)) << shown.dump();
  EXPECT_EQ(invoke("plugin:app|version").value("value", Json()), "1.1.0");
}

TEST_F(WholeProgram, RefusedOperationsAndUnknownCommandsReachThePageAsErrors) {
  const struct {
    const char* command;
    const char* error;
  } cases[] = {
      {"plugin:window|hide", "plugin:window|hide not allowed by the application's capabilities"},
      {"plugin:window|close", "plugin:window|close not allowed by the application's capabilities"},
      {"no_such_command", "Command no_such_command not found"},
      {"Get_Login_State", "Command Get_Login_State not found"},
  };
  for (const auto& c : cases) {
    const Json reply = invoke(c.command);
    EXPECT_EQ(reply.value("ok", true), false) << c.command << ": " << reply.dump();
    EXPECT_EQ(reply.value("error", ""), c.error);
  }
  EXPECT_EQ(invoke("plugin:app|version").value("value", Json()), "1.1.0");
}

TEST_F(WholeProgram, CommandsOfTheCoreAnswerThePage) {
  const Json state = invoke("get_login_state");
  EXPECT_EQ(state.value("value", Json()).dump(),
            R"({"logged_in":false,"account_id":null,"device_id":null,"token_remaining_sec":null,"managed":false})")
      << state.dump();
  const Json id = invoke("get_hardware_id");
  ASSERT_TRUE(id.value("value", Json()).is_string()) << id.dump();
  EXPECT_EQ(id["value"].get<std::string>().size(), 32u);
  EXPECT_TRUE(fs::exists(folder_ / "data" / "quillfen" / "hardware.json"));
}

// The disk page measures the test's own temporary folder and cleans a category kept in the test's data
// folder (the thumbnail cache below the local application data).
TEST_F(WholeProgram, TheDiskPageListsTheCategoriesAndCleansTheOnesConfirmed) {
  const fs::path explorer = folder_ / "data" / "Microsoft" / "Windows" / "Explorer";
  fs::create_directories(explorer);
  { std::ofstream(explorer / "thumbcache_256.db") << "thumbs"; }
  { std::ofstream(explorer / "keep.db") << "keep"; }
  constexpr const char* kCleanThumbnails = R"js(
const done = arguments[0];
location.hash = '#/rootcause/3';
const started = Date.now();
let step = 'scan';
const boxes = () => [...document.querySelectorAll('input[type=checkbox]')];
const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith(text));
const poll = () => {
  if (Date.now() - started > 120000) return done({ timeout: step, text: document.body.innerText.slice(0, 600) });
  if (step === 'scan' && boxes().length === 6 && !document.body.innerText.includes('正在扫描')) {
    const names = boxes().map((b) => b.getAttribute('aria-label'));
    for (const box of boxes()) {
      if (box.checked !== (box.getAttribute('aria-label') === '缩略图缓存')) box.click();
    }
    step = { names };
  } else if (step.names && button('清理所选') && !button('清理所选').disabled) {
    button('清理所选').click();
    step.confirm = true;
  }
  if (step.confirm && button('开始清理')) {
    button('开始清理').click();
    step.cleaning = true;
  }
  if (step.cleaning && document.body.innerText.includes('✅ 清理完成')) {
    return done({ names: step.names, text: document.body.innerText });
  }
  setTimeout(poll, 50);
};
poll();
)js";
  const Json shown = run_async(kCleanThumbnails);
  EXPECT_EQ(shown.value("names", Json()).dump(),
            R"(["系统临时文件","浏览器缓存","缩略图缓存","Windows 日志","系统更新下载缓存","回收站"])")
      << shown.dump() << program_log();
  EXPECT_NE(shown.value("text", std::string()).find("· 缩略图缓存：释放 6 B（1 个文件）"), std::string::npos) << shown.dump();
  EXPECT_FALSE(fs::exists(explorer / "thumbcache_256.db"));
  EXPECT_TRUE(fs::exists(explorer / "keep.db"));

  // What the temporary files category measures is the test's folder, not this machine's.
  { std::ofstream(folder_ / "temp" / "measured.tmp") << std::string(4321, 'm'); }
  const Json scanned = invoke("scan_disk_cleanup").value("value", Json());
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder_ / "temp")) {
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  }
  ASSERT_TRUE(scanned.contains("categories")) << scanned.dump();
  EXPECT_EQ(scanned["categories"][0].value("id", ""), "temp");
  EXPECT_GE(bytes, 4321u);
  EXPECT_EQ(scanned["categories"][0].value("size_bytes", std::uintmax_t{0}), bytes) << scanned.dump();
  post(session_ + "/execute/sync", {{"script", "location.hash = '#/'"}, {"args", Json::array()}});
}

// Runs after the check that nobody is logged in at first.
// The price list the stand-in gives every page that shows services.
constexpr const char* kPricing =
    R"({"services":{"pc_maintenance":{"name":"电脑维护","kind":"subscription","body":"pc",)"
    R"("prices":{"month":29,"year":299},"features":["每周自动体检","一键修复常见问题"]},)"
    R"("pc_reinstall":{"name":"一键重装","kind":"one_shot","body":"pc","price":49,"unit":"次"}}})";

// Every page a computer nobody has logged in to shows, reached by clicking from "/" and shot. The family's
// approval of the pairing then hands the computer over to the managed home, shot too; the computer is logged
// out again for the tests below.
TEST_F(WholeProgram, EveryPageOfAComputerNobodyLoggedInToIsReachedByClickingAndShot) {
  cloud_->script("GET", "/api/v1/pricing", {{.body = kPricing}});
  cloud_->script("GET", "/api/v1/identity/captcha",
                 {{.body = R"({"captcha_id":"cap-5","svg":"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"90\" )"
                           R"(height=\"30\"><text x=\"5\" y=\"20\">M3P8</text></svg>"})"}});
  cloud_->script("POST", "/api/v1/identity/sms/send", {{.body = "{}"}});
  cloud_->script("POST", "/api/v1/identity/sms/login",
                 {{.body = R"({"account_token":"acct-SECRET-66","account_id":"acc-66"})"}});
  cloud_->script("POST", "/api/home/device/bind", {{.status = 409, .body = R"({"detail":"DEVICE_BOUND_CONFLICT"})"}});
  cloud_->script("POST", "/api/home/device/pair",
                 {{.body = R"({"pair_code":"482913","poll_token":"tok-5","expires_in_sec":600})"}});
  cloud_->script("GET", "/api/home/device/pair/status", {{.body = R"({"status":"pending"})"}});
  cloud_->script("GET", "/api/home/device/linkage-settings", {{.body = R"({"location":true,"ring":false,"transfer":true})"}});

  shoot_pages({
      {"work-home", "/work", Json::array(), "/work", "管理登录（自己用）"},
      {"settings-nobody", "/work", Json::array({click("⚙️ 设置")}), "/settings", "关于 Kelpwise"},
      {"service", "/work", Json::array({click("介绍 ›")}), "/service/pc_maintenance", "功能介绍"},
      {"login", "/work", Json::array({click("管理登录（自己用）")}), "/login", "登录 Kelpwise"},
      {"bound-conflict", "/work",
       Json::array({click("管理登录（自己用）"), type_into("手机号", "13712345678"), type_into("图片验证码", "M3P8"),
                    {{"checkbox", true}}, click("获取验证码"), type_into("短信验证码", "112233"), click("登录 / 注册")}),
       "/bound-conflict", "无法登录到这台设备"},
      {"pairing", "/work", Json::array({click("由家人托管（显示配对码）")}), "/pairing", "482913"},
      // Pages of the account offer the login in place of what they cannot show.
      {"transfer-nobody", "/work", Json::array({click("⚙️ 设置"), click("互传备份 →")}), "/transfer",
       "未登录，请先用手机号 + 验证码登录"},
      {"locations-nobody", "/work", Json::array({click("⚙️ 设置"), click("设备位置 →")}), "/locations",
       "未登录，请先用手机号 + 验证码登录"},
      {"devices-nobody", "/work", Json::array({click("⚙️ 设置"), click("查看设备列表 →")}), "/devices",
       "查看名下的全部设备需要账号登录态。"},
  });

  // A ticked check box takes the brand's orange rather than the system's own colour.
  ASSERT_TRUE(walk({"", "/work", Json::array({click("管理登录（自己用）"), {{"checkbox", true}}}), "/login", "登录 Kelpwise"})
                  .contains("hash"));
  EXPECT_GT(share_of_element_in_colour("input[type=checkbox]:checked", {249, 115, 22}), 0.15);

  cloud_->script("GET", "/api/home/device/pair/status",
                 {{.body = R"({"status":"approved","device_id":"dev-55","device_token":"dev-SECRET-55"})"}});
  // What Kelpwise did here, one entry without a summary; a send the family arranged from this computer.
  cloud_->script("GET", "/api/home/device/activity",
                 {{.body = R"({"items":[{"task_id":"t-2","playbook_name":"pc_clean@2","state":"done","state_label":"已完成",)"
                           R"("created_at":"2026-12-14T09:00:00Z"},{"task_id":"t-1","playbook_name":"pc_checkup",)"
                           R"("state":"done","state_label":"已完成","summary":"体检完成，没发现问题",)"
                           R"("created_at":"2026-12-13T09:00:00Z"}]})"}});
  cloud_->script("GET", "/api/v1/device/linkage/pending-send",
                 {{.body = R"({"tasks":[{"task_id":"send-7","root_label":"相册","file_count":12,"total_bytes":52428800,)"
                           R"("status":"approved","target_device_id":"dev-90-phone","target_pubkey":"VEdU"}]})"}});
  // A managed computer has no account of its own: the service refuses it an account token.
  cloud_->script("POST", "/api/v1/identity/account/refresh",
                 {{.status = 403, .body = R"({"detail":"托管设备不能使用账号功能，请让管理员在手机上操作"})"}});
  const Json managed =
      walk({"", "/work", Json::array({click("由家人托管（显示配对码）")}), "/managed", "已由家人托管"});
  ASSERT_TRUE(managed.contains("hash")) << managed.dump() << program_log();
  const auto refreshes = cloud_->requests_to("POST", "/api/v1/identity/account/refresh").size();
  const auto device_lists = cloud_->requests_to("GET", "/api/v1/me/devices").size();
  shoot_pages({
      {"managed-home", "/managed", Json::array(), "/managed", "体检完成，没发现问题", "🧠 Kelpwise 为这台电脑做过的事"},
      {"settings-managed", "/managed", Json::array({click("⚙️ 设置")}), "/settings",
       "缴费、订阅和设备管理都由家人在手机上完成。"},
      {"transfer-managed", "/managed", Json::array({click("⚙️ 设置"), click("互传备份 →")}), "/transfer", "相册",
       "🔗 发起互传"},
  });
  // The transfer page, shot last, shows what this computer can do: it asks for no account and offers no login.
  EXPECT_EQ(post(session_ + "/execute/sync", {{"script", kLoginOffers}, {"args", Json::array()}})["value"], Json::array());
  EXPECT_EQ(cloud_->requests_to("POST", "/api/v1/identity/account/refresh").size(), refreshes);
  EXPECT_EQ(cloud_->requests_to("GET", "/api/v1/me/devices").size(), device_lists);

  EXPECT_EQ(invoke("logout").value("ok", false), true);
  EXPECT_EQ(invoke("get_login_state")["value"].value("logged_in", true), false);
}

TEST_F(WholeProgram, ASmsLoginThroughTheWindowLogsTheComputerIn) {
  // The pages walked above sent codes and asked for a binding of their own.
  const auto sends_before = cloud_->requests_to("POST", "/api/v1/identity/sms/send").size();
  const auto binds_before = cloud_->requests_to("POST", "/api/home/device/bind").size();
  cloud_->script("POST", "/api/v1/identity/sms/send", {{.body = "{}"}});
  cloud_->script("POST", "/api/v1/identity/sms/login",
                 {{.body = R"({"account_token":"acct-SECRET-77","account_id":"acc-77","is_new_account":true})"}});
  cloud_->script("POST", "/api/home/device/bind",
                 {{.body = R"({"device_id":"dev-77","device_token":"dev-SECRET-77","expires_in_days":30})"}});

  const Json refused = invoke("sms_send_code", {{"phone", 13812345678LL}, {"captchaId", "c"}, {"captchaCode", "K9"}});
  EXPECT_EQ(refused.value("error", ""),
            "invalid args `phone` for command `sms_send_code`: invalid type: integer `13812345678`, expected a string")
      << refused.dump();
  EXPECT_EQ(cloud_->requests_to("POST", "/api/v1/identity/sms/send").size(), sends_before);

  const Json sent = invoke("sms_send_code", {{"phone", "13812345678"}, {"captchaId", "c"}, {"captchaCode", "K9"}});
  EXPECT_EQ(sent.value("ok", false), true) << sent.dump() << program_log();
  EXPECT_TRUE(sent.contains("value") && sent["value"].is_null()) << sent.dump();
  const Json login = invoke("sms_login_and_bind", {{"phone", "13812345678"}, {"code", "135790"}});
  EXPECT_EQ(login.value("value", Json()).dump(),
            R"({"account_id":"acc-77","device_id":"dev-77","is_new_account":true,"account_type":null})")
      << login.dump();

  const Json state = invoke("get_login_state").value("value", Json());
  EXPECT_EQ(state.value("logged_in", false), true) << state.dump();
  EXPECT_EQ(state.value("device_id", ""), "dev-77");
  const auto binds = cloud_->requests_to("POST", "/api/home/device/bind");
  ASSERT_EQ(binds.size(), binds_before + 1);
  EXPECT_EQ(binds.back().header("Authorization"), "Bearer acct-SECRET-77");

  const std::string log = program_log();
  EXPECT_NE(log.find("[device_auth] sms code sent to 138****"), std::string::npos) << log;
  EXPECT_NE(log.find("[device_auth] login + bind ok, account=acc-77 device=dev-77"), std::string::npos) << log;
  for (const char* secret : {"13812345678", "135790", "K9", "acct-SECRET-77", "dev-SECRET-77"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  const std::string stored = read_file(folder_ / "data" / "quillfen" / "device_token.json");
  EXPECT_EQ(stored.find("SECRET"), std::string::npos) << stored;
}

// The login page as a user goes through it: the captcha image, the code, the agreement, and the home page.
TEST_F(WholeProgram, ALoginThroughTheRealPagesEndsOnTheHomePage) {
  cloud_->script("GET", "/api/v1/identity/captcha",
                 {{.body = R"({"captcha_id":"cap-9","svg":"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"90\" )"
                           R"(height=\"30\"><text x=\"5\" y=\"20\">K7Q2</text></svg>"})"}});
  cloud_->script("POST", "/api/v1/identity/sms/send", {{.body = "{}"}});
  cloud_->script("POST", "/api/v1/identity/sms/login",
                 {{.body = R"({"account_token":"acct-SECRET-88","account_id":"acc-88","account_type":"business"})"}});
  cloud_->script("POST", "/api/home/device/bind",
                 {{.body = R"({"device_id":"dev-88","device_token":"dev-SECRET-88","expires_in_days":30})"}});
  constexpr const char* kLoginThroughThePage = R"js(
const done = arguments[0];
const started = Date.now();
const type = (label, value) => {
  const field = document.querySelector(`input[aria-label="${label}"]`);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value);
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text);
let step = 'captcha';
let captcha = '';
const poll = () => {
  if (Date.now() - started > 120000) return done({ timeout: step, text: document.body.innerText.slice(0, 400) });
  if (step === 'captcha') {
    const image = document.querySelector('[data-testid=captcha] img');
    if (image) {
      captcha = image.getAttribute('src');
      type('手机号', '13912345678');
      type('图片验证码', 'K7Q2');
      document.querySelector('input[type=checkbox]').click();
      step = 'send';
    }
  } else if (step === 'send' && button('获取验证码') && !button('获取验证码').disabled) {
    button('获取验证码').click();
    step = 'sent';
  } else if (step === 'sent' && document.body.innerText.includes('验证码已发送，请注意查收短信')) {
    type('短信验证码', '246810');
    step = 'login';
  } else if (step === 'login' && button('登录 / 注册') && !button('登录 / 注册').disabled) {
    button('登录 / 注册').click();
    step = 'home';
  } else if (step === 'home' && location.hash === '#/' && document.querySelector('[data-testid=cause-card]')) {
    return done({ captcha, brand: document.documentElement.getAttribute('data-brand') });
  }
  setTimeout(poll, 50);
};
location.hash = '#/login';
poll();
)js";
  const Json result = run_async(kLoginThroughThePage);
  EXPECT_EQ(result.value("brand", ""), "business") << result.dump() << program_log();
  EXPECT_TRUE(result.value("captcha", "").starts_with("data:image/svg+xml;utf8,%3Csvg")) << result.dump();

  const auto sends = cloud_->requests_to("POST", "/api/v1/identity/sms/send");
  ASSERT_FALSE(sends.empty());
  const Json send = Json::parse(sends.back().body, nullptr, false);
  EXPECT_EQ(send.value("captcha_id", ""), "cap-9") << send.dump();
  const Json state = invoke("get_login_state").value("value", Json());
  EXPECT_EQ(state.value("device_id", ""), "dev-88") << state.dump();
}

// Runs after the SMS login above: the account's devices are listed and one of them opens on a click.
TEST_F(WholeProgram, TheDeviceListOpensADevicesPage) {
  cloud_->script("GET", "/api/v1/me/devices",
                 {{.body = R"({"devices":[{"device_id":"dev-77","carrier":"pc","device_name":"书房电脑","status":"active"},)"
                           R"({"device_id":"dev-88","carrier":"mobile","device_name":"<img src=x onerror=alert(1)>",)"
                           R"("status":"unbound"}]})"}});
  cloud_->script("GET", "/api/v1/me/devices/dev-77",
                 {{.body = R"({"device_id":"dev-77","carrier":"pc","device_name":"书房电脑","status":"active",)"
                           R"("os_info":"Debian 12","subscriptions":[]})"}});
  constexpr const char* kOpenDevice = R"js(
const done = arguments[0];
const started = Date.now();
let listed = null;
location.hash = '#/devices';
const poll = () => {
  if (Date.now() - started > 120000) return done({ timeout: true, text: document.body.innerText.slice(0, 600) });
  const rows = [...document.querySelectorAll('[data-testid=device-row]')];
  if (listed === null && rows.length > 0) {
    listed = { rows: rows.length, images: document.querySelectorAll('img').length,
               text: rows.map((r) => r.textContent).join('|') };
    rows[0].click();
  } else if (listed !== null && document.body.innerText.includes('Debian 12')) {
    return done({ listed, hash: location.hash, page: document.body.innerText.includes('这台设备上的订阅') });
  }
  setTimeout(poll, 50);
};
poll();
)js";
  const Json shown = run_async(kOpenDevice);
  ASSERT_TRUE(shown.contains("listed")) << shown.dump() << program_log();
  EXPECT_EQ(shown["listed"].value("rows", 0), 2) << shown.dump();
  EXPECT_EQ(shown["listed"].value("images", -1), 0) << shown.dump();
  EXPECT_NE(shown["listed"].value("text", "").find("<img src=x onerror=alert(1)>"), std::string::npos) << shown.dump();
  EXPECT_EQ(shown.value("hash", ""), "#/devices/dev-77");
  EXPECT_EQ(shown.value("page", false), true);
  EXPECT_EQ(cloud_->requests_to("GET", "/api/v1/me/devices/dev-77").size(), 1u);
}

// The home page checks the computer as it opens and again on "🔍 重新体检": ten cause cards each time. Runs
// after the SMS login, since a computer nobody has logged in to opens on the work home instead.
TEST_F(WholeProgram, TheCheckupInTheRealWindowShowsTenCards) {
  constexpr const char* kAwaitCheckup = R"js(
const [recheck, done] = arguments;
const started = Date.now();
let clicked = !recheck;
const poll = () => {
  if (Date.now() - started > 120000) return done({ timeout: true, text: document.body.innerText.slice(0, 400) });
  const cards = document.querySelectorAll('[data-testid=cause-card]');
  const checking = document.querySelector('[data-testid=checking]');
  const button = [...document.querySelectorAll('button')].find((b) => b.textContent === '🔍 重新体检');
  if (!clicked && button) {
    button.click();
    clicked = true;
  } else if (clicked && !checking && cards.length > 0 && !document.body.innerText.includes('未检查')) {
    return done({ cards: cards.length });
  }
  setTimeout(poll, 50);
};
poll();
)js";
  const auto cache = folder_ / "data" / "quillfen" / "last_checkup.json";
  post(session_ + "/execute/sync", {{"script", "location.hash = '#/'"}, {"args", Json::array()}});
  post(session_ + "/refresh", Json::object());
  const Json opened = run_async(kAwaitCheckup, Json::array({false}));
  EXPECT_EQ(opened.value("cards", 0), 10) << opened.dump() << program_log();
  ASSERT_TRUE(fs::exists(cache));
  fs::remove(cache);

  const Json again = run_async(kAwaitCheckup, Json::array({true}));
  EXPECT_EQ(again.value("cards", 0), 10) << again.dump();
  const Json written = Json::parse(read_file(cache), nullptr, false);
  ASSERT_EQ(written["modules"].size(), 10u) << written.dump();
  EXPECT_EQ(written["modules"][9]["module"], "m10_browser");
  // The network check asked the stand-in (every time the home page checked) for one echo request.
  std::istringstream pinged(read_file(folder_ / "pinged"));
  int pings = 0;
  for (std::string line; std::getline(pinged, line); ++pings) EXPECT_EQ(line, "-n -c 1 -W 4 8.8.8.8");
  EXPECT_GE(pings, 2);

  const Json refused = invoke("request_treatment", {{"causeId", 3}, {"userConsent", false}, {"dryRun", false}});
  EXPECT_EQ(refused.value("value", Json()).value("success", true), false) << refused.dump();
}

// The checkup's notice lies over the cards at the window's bottom right: its background, the brand's soft tint,
// is opaque, so nothing under it shows through its text. The answer to a recheck is held back while it is looked at.
TEST_F(WholeProgram, TheCheckupsNoticeHidesWhatLiesUnderIt) {
  constexpr const char* kHeldRecheck = R"js(
const done = arguments[0];
if (location.hash !== '#/') location.hash = '#/';
const started = Date.now();
const calls = new Set();
const answers = [];
const parse = (event) => { try { return JSON.parse(event.detail); } catch { return {}; } };
const onInvoke = (event) => {
  const call = parse(event);
  if (call.cmd === 'run_diagnostics') calls.add(call.id);
};
const onReply = (event) => {
  if (!calls.has(parse(event).id)) return;
  event.stopImmediatePropagation();
  answers.push(event.detail);
};
window.releaseHeldCheckup = () => {
  removeEventListener('quillfen:invoke', onInvoke);
  removeEventListener('quillfen:reply', onReply, true);
  for (const detail of answers.splice(0)) dispatchEvent(new CustomEvent('quillfen:reply', { detail }));
};
const recheck = () => [...document.querySelectorAll('button')].find((b) => b.textContent === '🔍 重新体检');
// The colour the brand's own lines are drawn in.
const primary = () => {
  const probe = document.createElement('i');
  probe.style.color = 'var(--primary)';
  document.body.append(probe);
  const colour = getComputedStyle(probe).color;
  probe.remove();
  return colour;
};
let clicked = false;
const poll = () => {
  if (Date.now() - started > 120000) return done({ timeout: true, text: document.body.innerText.slice(0, 400) });
  const notice = document.querySelector('[data-testid=checking]');
  if (!clicked && recheck()) {
    addEventListener('quillfen:invoke', onInvoke);
    addEventListener('quillfen:reply', onReply, true);
    recheck().click();
    clicked = true;
  } else if (clicked && notice && calls.size > 0) {
    const style = getComputedStyle(notice);
    return done({ colour: style.backgroundColor, image: style.backgroundImage, border: style.borderTopColor,
                  primary: primary() });
  }
  setTimeout(poll, 50);
};
poll();
)js";
  const Json notice = run_async(kHeldRecheck);
  post(session_ + "/execute/sync", {{"script", "window.releaseHeldCheckup?.()"}, {"args", Json::array()}});
  ASSERT_TRUE(notice.contains("colour")) << notice.dump();
  // "rgba(…)" is what a colour that lets anything through reads as.
  EXPECT_TRUE(notice["colour"].get<std::string>().starts_with("rgb(")) << notice.dump();
  EXPECT_NE(notice.value("image", "").find("gradient"), std::string::npos) << "no brand tint: " << notice.dump();
  EXPECT_EQ(notice["border"], notice["primary"]) << notice.dump();
}

// Every page of a computer logged in to a business account, reached by clicking from "/" and shot. Runs after
// the SMS logins above.
TEST_F(WholeProgram, EveryPageOfALoggedInComputerIsReachedByClickingAndShot) {
  // What the account's pages ask the service for.
  const std::pair<const char*, const char*> answers[] = {
      {"/api/v1/pricing", kPricing},
      {"/api/v1/identity/me", R"({"account_id":"acc-88","account_type":"business"})"},
      {"/api/v1/billing/overview",
       R"({"balance":120.5,"reward_balance":20.5,"paid_balance":100,"spendable":120.5,"tier":"gold","tier_name":"黄金",)"
       R"("discount":0.95,"cumulative_12m":880,"next_tier":{"tier":"platinum","gap":120},"b_features":true})"},
      {"/api/v1/billing/ledger",
       R"({"total":2,"page":1,"size":20,"items":[{"id":12,"entry_type":"spend","amount":-9.9,"note":"订阅",)"
       R"("created_at":"2026-12-10T03:00:00Z"},{"id":11,"entry_type":"topup","amount":100,"note":"充值",)"
       R"("created_at":"2026-12-01T03:00:00Z"}]})"},
      {"/api/v1/billing/purchases",
       R"({"purchases":[{"id":"p-1","service_key":"pc_reinstall","kind":"one_shot","status":"paid",)"
       R"("start_at":"2026-12-12T08:00:00Z","paid_amount":49}],"trials":[]})"},
      {"/api/v1/me/overview",
       R"({"account_id":"acc-88","phone":"139****5678","device_count":2,"has_active_subscription":true,)"
       R"("active_subscription":{"subscription_id":"s-1","tier":"pc_maintenance","expires_at":"2027-06-01T00:00:00Z"}})"},
      {"/api/v1/me/subscriptions",
       R"({"subscriptions":[{"subscription_id":"s-1","tier":"pc_maintenance","price_cny":299,)"
       R"("started_at":"2026-06-01T00:00:00Z","expires_at":"2027-06-01T00:00:00Z","is_active":true,"active":true}]})"},
      {"/api/v1/me/devices",
       R"({"devices":[{"device_id":"dev-77","carrier":"pc","device_name":"书房电脑","status":"active",)"
       R"("last_seen_at":"2026-12-15T02:00:00Z"},{"device_id":"dev-90","carrier":"mobile","device_name":"妈妈的手机",)"
       R"("status":"active"},{"device_id":"dev-95","carrier":"server","device_name":"机房服务器","status":"active"},)"
       R"({"device_id":"dev-88","carrier":"pc","device_name":"这台电脑","status":"active"}]})"},
      {"/api/v1/me/devices/dev-95",
       R"({"device_id":"dev-95","carrier":"server","device_name":"机房服务器","status":"active","os_info":"Debian 12",)"
       R"("subscriptions":[]})"},
      {"/api/home/servers",
       R"({"servers":[{"device_id":"dev-95","server_db_id":7,"name":"机房服务器","status":"online","agent_version":"1.2.0",)"
       R"("ip":"10.0.0.5","cpu_usage":35,"memory_usage":72,"disk_usage":88}]})"},
      {"/api/v1/releases", R"({"edge":{"version":"v1.3.0"}})"},
      {"/api/v1/me/devices/dev-77/treatments",
       R"({"treatments":[{"id":"tr-1","issue_title":"开机启动项过多","severity":"中危","discovered_at":"2026-12-14T08:00:00Z",)"
       R"("task":{"state":"done","summary_text":"停用了 4 个第三方启动项","history":[{"seq":1,"state":"running"}]}},)"
       R"({"id":"tr-2","issue_title":"系统盘空间紧张","severity":"高危","discovered_at":"2026-12-15T01:00:00Z",)"
       R"("task":{"state":"running","current_step":2,"total_steps":5}}]})"},
      {"/api/v1/me/devices/dev-77",
       R"({"device_id":"dev-77","carrier":"pc","device_name":"书房电脑","status":"active","os_info":"Windows 11 23H2",)"
       R"("subscriptions":[{"subscription_id":"s-1","tier":"pc_maintenance","price_cny":299,"active":true}]})"},
      {"/api/v1/me/teams", R"({"teams":[{"id":"t1","name":"运维部","created_at":"2026-10-01T00:00:00Z"}]})"},
      {"/api/v1/me/teams/t1",
       R"({"id":"t1","name":"运维部","owner_account_id":"acc-88","members":[{"account_id":"acc-88",)"
       R"("phone":"139****5678","role":"owner"},{"account_id":"acc-90","phone":"137****0001","role":"member"}]})"},
      {"/api/v1/me/teams/t1/devices",
       R"({"devices":[{"id":"dev-77","device_name":"书房电脑","carrier":"pc","status":"active"}]})"},
      {"/api/v1/support/sessions", R"({"items":[{"id":"s-1","title":"充值额度"}]})"},
      {"/api/v1/support/sessions/s-1",
       R"({"session_id":"s-1","messages":[{"role":"user","text":"充 100 额度"},{"role":"assistant","text":"好的，请确认：",)"
       R"("cards":[{"id":"c-1","kind":"topup","title":"额度充值","body":"充值 100 元额度","options":[50,100,200],)"
       R"("action":{"amount":100},"status":"cancelled"}]}]})"},
      {"/api/v1/me/pending-gates",
       R"([{"task_id":"task-9","playbook":"pc.clean.temp","carrier":"pc","danger_level":"high",)"
       R"("gate_reason":"将删除 3.2 GB 临时文件","created_at":"2026-12-15T03:05:26Z"}])"},
      {"/api/v1/me/linkage/locations",
       R"({"devices":[{"device_id":"dev-77","device_name":"书房电脑","entitled":true,"location":{"text":"杭州市西湖区",)"
       R"("lat":30.26,"lng":120.13,"source":"gps","updated_at":"2026-12-15T02:00:00Z"}}]})"},
      {"/api/v1/me/feedback",
       R"({"items":[{"id":"f-1","type":"bug","title":"休眠后托盘图标消失","content":"电脑从休眠醒来后托盘里找不到图标。",)"
       R"("status":"adopted","rewarded":true,"created_at":"2026-12-01T10:00:00Z"}]})"},
      {"/api/v1/billing/referral/mine",
       R"({"invite_code":"KW8Q2M","registered_count":3,"first_pay_count":1,"reward_total":50})"},
      {"/api/home/skills/summary",
       R"({"learned_count":2,"top_improvement":"开机时间","skills":[{"skill_key":"pc.clean.temp","confidence":0.8,)"
       R"("times_used":5,"symptom_tags":["卡顿","空间不足"],"status":"active"},{"skill_key":"pc.startup.trim"}]})"},
      {"/api/v1/me/todos",
       R"({"items":[{"kind":"gate","ref_id":"task-9","severity":"high","title":"清理临时文件待你批准",)"
       R"("body":"将删除 3.2 GB 临时文件","device_name":"书房电脑","created_at":"2026-12-15T03:05:26Z"},)"
       R"({"kind":"service_request","ref_id":"sr-2","severity":"normal","title":"打印机连不上","body":"工程师已接单",)"
       R"("device_name":"书房电脑","created_at":"2026-12-14T09:00:00Z"},{"kind":"location","ref_id":"dev-90","severity":"normal",)"
       R"("title":"妈妈的手机位置已更新","created_at":"2026-12-15T01:00:00Z"}],"counts":{"gate":1,"service_request":1,)"
       R"("location":1},"total":3})"},
      {"/api/v1/device/linkage/pending-send",
       R"({"tasks":[{"task_id":"send-8","root_label":"项目资料","file_count":3,"total_bytes":2048,"status":"approved",)"
       R"("target_device_id":"dev-90","target_pubkey":"VEdU"}]})"},
      {"/api/home/device/linkage-settings", R"({"location":true,"ring":false,"transfer":true})"},
      {"/api/home/subscription/tiers", R"({"tiers":{"monthly":{"label":"包月","price_cny":29,"days":30}}})"},
      {"/api/v1/me/dispatch/options",
       R"({"playbooks":[{"name":"deploy_nginx","title":"部署 Nginx","description":"网站和反向代理"},)"
       R"({"name":"deploy_redis","title":"部署 Redis","description":"缓存服务"}],)"
       R"("servers":[{"server_id":7,"name":"机房服务器","ip":"10.0.0.5"}]})"},
  };
  // The subscription's prices come a while after the panel that shows them has opened: the panel grows with
  // them, which is the click's own result and no move.
  for (const auto& [path, body] : answers) {
    const bool prices = std::string_view(path) == "/api/home/subscription/tiers";
    cloud_->script("GET", path, {{.body = body, .delay = prices ? 500ms : 0ms}});
  }
  const auto settings = [](std::initializer_list<Json> more) {
    Json steps = Json::array({click("⚙️ 设置")});
    for (const Json& step : more) steps.push_back(step);
    return steps;
  };
  const auto account = [&](const char* then) { return settings({click("管理我的订阅 / 账号"), click(then)}); };
  shoot_pages({
      {"home", "/", Json::array(), "/", "重新体检"},
      {"cause-1", "/", Json::array({click("详情 ›")}), "/rootcause/1", "返回"},
      // The checkup and the to-dos answer late: the cards, the reinstall button and the guardian's cards (a severe
      // hit the page hears as it opens, and the record of rounds) are drawn without them, and neither answer moves
      // a control. The shot shows them from the reinstall button on.
      {"home-late", "/", Json::array(), "/", "一键重装系统 →", "一键重装系统 →", {"get_todos", "run_diagnostics"},
       Json::array({{{"event", "m4-severe-hit"},
                     {"payload",
                      {{"names", Json::array({"流氓软件A"})}, {"auto_treated", false}, {"treated", Json::array()}}}}})},
      {"disk", "/", Json::array({click("详情 ›", 2)}), "/rootcause/3", "磁盘清理"},
      {"reinstall", "/", Json::array({click("一键重装系统 →")}), "/reinstall", "一键重装系统"},
      // The account's tier comes before the pop-up guard's state: each comes late, and neither moves a control.
      {"settings", "/", settings({}), "/settings", "关于 Kelpwise", "", {"get_billing_overview", "popup_guard_get_state"}},
      {"account", "/", settings({click("管理我的订阅 / 账号")}), "/account", "我的账号"},
      // The balance and the member's discount come late: the dialog's buttons do not move for them.
      {"account-pay", "/",
       settings({click("管理我的订阅 / 账号"), click("购买 / 续费订阅"), click("包月"), click("购买 包月 · ¥29")}),
       "/account", "额度池可用余额", "", {"get_billing_overview"}},
      {"refund", "/", account("申请退款"), "/refund", "未使用一键重装"},
      {"approvals", "/", account("审批中心"), "/approvals", "审批"},
      {"service-account", "/", account("电脑维护"), "/service/pc_maintenance", "功能介绍"},
      {"devices", "/", settings({click("查看设备列表 →")}), "/devices", "我的设备"},
      {"device", "/", settings({click("查看设备列表 →"), click("书房电脑")}), "/devices/dev-77", "系统盘空间紧张", "治疗病历"},
      // The newest agent's version comes late: the server's buttons do not move for it.
      {"device-server", "/", settings({click("查看设备列表 →"), click("机房服务器")}), "/devices/dev-95",
       "设备信息", "新版本 v1.3.0 可用", {"get_releases"}},
      {"server-deploy", "/", settings({click("查看设备列表 →"), click("机房服务器"), click("部署服务")}),
       "/devices/dev-95", "部署 Redis"},
      {"teams", "/", settings({click("进入企业车队 →")}), "/biz", "企业车队"},
      {"team", "/", settings({click("进入企业车队 →"), click("运维部")}), "/biz/teams/t1", "成员"},
      {"referral", "/", settings({click("查看我的邀请码与成果统计 →")}), "/referral", "KW8Q2M"},
      {"support", "/", settings({click("问托维莫 →")}), "/support", "托维莫"},
      // A session whose top-up card was cancelled: it shows what was settled, nothing to choose.
      {"support-settled", "/", settings({click("问托维莫 →"), click("历史会话（1）"), click("充值额度")}), "/support",
       "已取消"},
      {"feedback", "/", settings({click("前往意见反馈 →")}), "/feedback", "休眠后托盘图标消失"},
      // This system reads none of the hardware and has no Windows package manager: the pages say so.
      {"hardware", "/", settings({click("硬件信息 →")}), "/hardware", "硬件信息读取失败，请查看下方说明"},
      {"software", "/", settings({click("软件管理 →")}), "/software", "软件管理目前仅支持 Windows 设备"},
      {"skills", "/", settings({click("Kelpwise 进化 →")}), "/skills", "Kelpwise 进化"},
      {"transfer", "/", settings({click("互传备份 →")}), "/transfer", "项目资料", "📤 待发送任务"},
      {"locations", "/", settings({click("设备位置 →")}), "/locations", "杭州市西湖区"},
  });

  // Without the account's overview the page offers a new login and another try above the subscription's button.
  cloud_->script("GET", "/api/v1/me/overview", {{.status = 500, .body = R"({"detail":"overview down"})"}});
  shoot_pages({{"account-no-overview", "/", settings({click("管理我的订阅 / 账号")}), "/account", "暂时拿不到订阅信息",
                "当前订阅"}});
  for (const auto& [path, body] : answers) {
    if (std::string_view(path) == "/api/v1/me/overview") cloud_->script("GET", path, {{.body = body}});
  }

  // The pages the settings open lead back to them.
  for (const char* page : {"硬件信息 →", "软件管理 →", "Kelpwise 进化 →", "互传备份 →"}) {
    EXPECT_TRUE(walk({"", "/", settings({click(page), click("‹ 返回")}), "/settings", "关于 Kelpwise"}).contains("hash"))
        << page;
  }

  // Each to-do's buttons sit below its title, the one without lines of its own too.
  ASSERT_TRUE(walk({"", "/", Json::array(), "/", "妈妈的手机位置已更新"}).contains("hash"));
  const Json below = post(session_ + "/execute/sync",
                          {{"script", "return [...document.querySelectorAll('[data-testid=todo]')].map((row) => {"
                                      "const title = row.querySelector('strong').getBoundingClientRect();"
                                      "return [...row.querySelectorAll('button')].every((b) => "
                                      "b.getBoundingClientRect().top >= title.bottom); });"},
                           {"args", Json::array()}})["value"];
  EXPECT_EQ(below, Json::array({true, true, true}));
  // Answered at once, the to-dos come first, above the cause cards.
  const Json first = post(session_ + "/execute/sync",
                          {{"script", "const todo = document.querySelector('[data-testid=todo]');"
                                      "const card = document.querySelector('[data-testid=cause-card]');"
                                      "return !!todo && !!card && todo.getBoundingClientRect().bottom <= "
                                      "card.getBoundingClientRect().top;"},
                           {"args", Json::array()}})["value"];
  EXPECT_EQ(first, true) << "the to-dos are not above the cause cards";

  // The high-risk gate's shield is drawn in the risk's red.
  ASSERT_TRUE(walk({"", "/", account("审批中心"), "/approvals", "审批"}).contains("hash"));
  EXPECT_GT(share_of_element_in_colour("[data-testid=gate] > span", {248, 113, 113}), 0.15);

  // A number field's up and down arrows are drawn in the brand's colour, here the business blue.
  ASSERT_TRUE(walk({"", "/", settings({click("管理我的订阅 / 账号")}), "/account", "我的账号"}).contains("hash"));
  const Json arrows = post(session_ + "/execute/sync",
                           {{"script", "const r = document.querySelector('input[type=number]').getBoundingClientRect();"
                                       "return { rect: { left: r.right - 28, top: r.top, width: 28, height: r.height },"
                                       "height: innerHeight };"},
                            {"args", Json::array()}})["value"];
  EXPECT_GT(share_of_colour(arrows["rect"], arrows.value("height", 0), {59, 125, 216}), 0.02) << arrows.dump();

  // The session the assistant page opened stays its own: the tests below start with none.
  post(session_ + "/execute/sync",
       {{"script", "localStorage.removeItem('zorvan_support_session')"}, {"args", Json::array()}});

  // A transfer the next heartbeat announces (one a minute) is offered on the transfer page, its buttons apart.
  ASSERT_TRUE(walk({"", "/", settings({click("互传备份 →")}), "/transfer", "项目资料"}).contains("hash"));
  cloud_->script("POST", "/api/home/device/heartbeat",
                 {{.body = R"({"incoming_transfer":{"task_id":"in-3","root_label":"合同扫描件","file_count":2,)"
                           R"("total_bytes":4096,"source_device_name":"妈妈的手机"}})"},
                  {.body = "{}"}});
  const bool offered = comes_true(
      [] {
        return post(session_ + "/execute/sync",
                    {{"script", "return document.body.innerText.includes('📥 有待接收的传输');"}, {"args", Json::array()}})
            .value("value", false);
      },
      180s);
  ASSERT_TRUE(offered) << program_log();
  shoot_page_as_shown("transfer-offered", "/transfer", "📥 有待接收的传输");
}

// The service asks for the remote call in a heartbeat's answer (the next one comes within a minute): the banner
// that says so sits above the page and leaves its header, the way back and the title, in sight.
TEST_F(WholeProgram, TheRemoteCallBannerLeavesThePageHeaderInSight) {
  cloud_->script("POST", "/api/home/device/heartbeat", {{.body = R"({"locate_ping":true})"}, {.body = "{}"}});
  ASSERT_TRUE(walk({"", "/", Json::array({click("⚙️ 设置")}), "/settings", "关于 Kelpwise"}).contains("hash"));
  constexpr const char* kBannerAndHeader = R"js(
const banner = document.querySelector('.locate-ping-banner');
if (!banner) return null;
const header = document.querySelector('.page-header');
const [b, h] = [banner.getBoundingClientRect(), header.getBoundingClientRect()];
const seen = (e) => {
  const r = e.getBoundingClientRect();
  return e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
};
return { banner_bottom: b.bottom, header_top: h.top, back: seen(header.querySelector('.page-back')),
         title: seen(header.querySelector('.page-title')) };
)js";
  Json shown;
  ASSERT_TRUE(comes_true(
      [&] {
        shown = post(session_ + "/execute/sync", {{"script", kBannerAndHeader}, {"args", Json::array()}})["value"];
        return shown.is_object();
      },
      180s))
      << "no banner within 180 s" << program_log();
  EXPECT_LE(shown.value("banner_bottom", 1e9), shown.value("header_top", 0.0)) << shown.dump();
  EXPECT_EQ(shown.value("back", false), true) << shown.dump();
  EXPECT_EQ(shown.value("title", false), true) << shown.dump();
  post(session_ + "/execute/sync", {{"script", "document.querySelector('.locate-ping-banner').click()"},
                                    {"args", Json::array()}});
}

TEST_F(WholeProgram, ADeeplyNestedInvocationIsAnsweredAndTheProgramLivesOn) {
  const Json reply = run_async(R"js(
const [id, done] = arguments;
const timer = setTimeout(() => done('{"noReply":true}'), 120000);
window.addEventListener('quillfen:reply', function onReply(event) {
  if (JSON.parse(event.detail).id !== id) return;
  clearTimeout(timer);
  window.removeEventListener('quillfen:reply', onReply);
  done(event.detail);
});
const deep = '['.repeat(100000) + ']'.repeat(100000);
window.dispatchEvent(new CustomEvent('quillfen:invoke',
  { detail: '{"id":' + id + ',"cmd":"get_login_state","args":{"deep":' + deep + '}}' }));
)js",
                               Json::array({request_ids()}));
  const Json answer = reply.is_string() ? Json::parse(reply.get<std::string>(), nullptr, false) : reply;
  EXPECT_EQ(answer.value("error", ""), "malformed invocation") << answer.dump();
  EXPECT_EQ(invoke("plugin:app|version").value("value", Json()), "1.1.0");
}

TEST_F(WholeProgram, InvocationsFromAFrameAreRefusedAndLogged) {
  // The page's policy lets no frame load from the program's own origin, so the frame is written in place.
  run_async("const done = arguments[0]; const f = document.createElement('iframe'); f.onload = () => done(true);"
            "f.srcdoc = '<p>frame</p>'; document.body.appendChild(f);");
  const Json reply = run_async(kRawInvokeInFrame, Json::array({"plugin:app|version", Json::object(), request_ids()}));
  const Json answer = reply.is_string() ? Json::parse(reply.get<std::string>(), nullptr, false) : reply;
  EXPECT_EQ(answer.value("error", ""), kReplyTextFromFrames) << answer.dump();
  EXPECT_NE(program_log().find("[shell] refused an invocation from about:srcdoc (frame)"), std::string::npos)
      << program_log();
  run_async("document.querySelector('iframe').remove(); arguments[0](true);");
}

TEST_F(WholeProgram, ThePagesPolicyRefusesFramesFromItsOwnOrigin) {
  const Json blocked = run_async(R"js(
const done = arguments[0];
document.addEventListener('securitypolicyviolation', (e) => done(e.effectiveDirective), { once: true });
const f = document.createElement('iframe');
f.src = '/index.html';
document.body.appendChild(f);
setTimeout(() => done('loaded'), 120000);
)js");
  EXPECT_EQ(blocked, "frame-src") << blocked.dump();
  run_async("document.querySelector('iframe').remove(); arguments[0](true);");
}

TEST_F(WholeProgram, APageNavigatedAwayFromTheAssetsIsNotServed) {
  post(session_ + "/url", {{"url", "about:blank"}});
  const Json reply = invoke("plugin:app|version");
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(reply.value("error", ""), kReplyTextFromFrames) << reply.dump();
  EXPECT_NE(program_log().find("[shell] refused an invocation from about:blank (top-level page)"), std::string::npos)
      << program_log();

  post(session_ + "/url", {{"url", "quillfen://localhost/index.html"}});
  EXPECT_EQ(run_async(kAwaitRoundTrip).value("version", Json()), "1.1.0");
}

TEST_F(WholeProgram, WindowKeepsItsMinimumSize) {
  post(session_ + "/window/rect", {{"width", 400}, {"height", 300}});
  const auto response = client_->Get((session_ + "/window/rect").c_str());
  ASSERT_TRUE(response);
  const Json rect = Json::parse(response->body)["value"];
  EXPECT_GE(rect.value("width", 0), 900) << rect.dump();
  EXPECT_GE(rect.value("height", 0), 600) << rect.dump();
}

TEST_F(WholeProgram, TheAgreementReplacesThePageUntilItIsAcceptedAndTheAcceptanceIsStored) {
  const auto record_path = folder_ / "data" / "quillfen" / "protocol_acceptance.json";
  fs::remove(record_path);
  post(session_ + "/refresh", Json::object());
  const Json shown = run_async(R"js(
const done = arguments[0];
const started = Date.now();
let clicked = false;
const poll = () => {
  if (Date.now() - started > 120000) return done(clicked ? 'no page after accepting' : 'no agreement');
  if (clicked) {
    if (document.querySelector('[data-testid=core-version]')) return done('page');
  } else {
    const pane = document.querySelector('[data-testid=agreement-text]');
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent === '我已阅读并同意');
    if (pane) pane.scrollTop = pane.scrollHeight;
    if (button && !button.disabled) {
      button.click();
      clicked = true;
    }
  }
  setTimeout(poll, 50);
};
poll();
)js");
  EXPECT_EQ(shown, "page") << program_log();
  const Json record = Json::parse(read_file(record_path), nullptr, false);
  EXPECT_EQ(record.value("version", ""), "v1.7") << record.dump();
  EXPECT_EQ(record.value("scrolled_to_bottom", false), true) << record.dump();
  EXPECT_EQ(record.value("hardware_id", "").size(), 32u) << record.dump();
}

TEST_F(WholeProgram, MarkupInTheServicesUpdateNotesIsShownAsTextAndNeverRuns) {
  const std::string notes =
      R"(<img src="x" onerror="window.__injected = 'img'"><script>window.__injected = 'script'</script>修复若干问题)";
  const Json feed = {{"version", "9.9.9"},
                     {"notes", notes},
                     {"platforms",
                      {{std::string(updater::kPlatform),
                        {{"url", cloud_->base_url() + "/downloads/pc/kelpwise-9.9.9"}, {"signature", "unused"}}}}}};
  cloud_->script("GET", "/downloads/pc/latest.json", {{.body = feed.dump()}});
  post(session_ + "/refresh", Json::object());
  const Json shown = run_async(R"js(
const done = arguments[0];
const started = Date.now();
const poll = () => {
  if (Date.now() - started > 120000) return done({ error: 'no update offer' });
  const notes = document.querySelector('.release-notes');
  if (!notes) return setTimeout(poll, 50);
  // An image of the same address, put in now, fails after one the notes would have put in as markup: by then
  // that one's handler would have fired.
  const probe = new Image();
  probe.addEventListener('error', () => setTimeout(() => done({
    text: notes.textContent,
    elements: notes.children.length,
    injected: window.__injected ?? null,
  }), 0));
  probe.src = 'x';
};
poll();
)js");
  cloud_->script("GET", "/downloads/pc/latest.json", {{.status = 404, .body = R"({"detail": "Not Found"})"}});
  post(session_ + "/refresh", Json::object());

  EXPECT_EQ(shown.value("text", ""), notes) << shown.dump() << program_log();
  EXPECT_EQ(shown.value("elements", -1), 0) << shown.dump();
  EXPECT_TRUE(shown.value("injected", Json()).is_null()) << shown.dump();
}

TEST_F(WholeProgram, AnHttpsLinkTheOpenedWindowAsksForGoesToTheBrowserAndNothingElseLeaves) {
  // A page opens windows from a user's click (the view blocks others), so the driver clicks a button that
  // opens the address it carries.
  post(session_ + "/execute/sync",
       {{"script",
         "const b = document.createElement('button'); b.id = 'outside-link'; b.textContent = 'open';"
         "b.style = 'position:fixed;top:0;left:0;z-index:99999';"
         "b.onclick = () => window.open(b.dataset.url, '_blank', 'noopener,noreferrer');"
         "document.body.append(b);"},
        {"args", Json::array()}});
  const Json found = post(session_ + "/element", {{"using", "css selector"}, {"value", "#outside-link"}})["value"];
  ASSERT_TRUE(found.is_object() && !found.empty()) << found.dump();
  const std::string button = found.begin().value().get<std::string>();
  for (const char* url : {"http://pay.example/plain?token=abc", "file:///etc/passwd",
                          "https://pay.example/order?token=abc"}) {
    post(session_ + "/execute/sync",
         {{"script", "document.getElementById('outside-link').dataset.url = arguments[0]"}, {"args", {url}}});
    post(session_ + "/element/" + button + "/click", Json::object());
  }
  const auto opened = folder_ / "opened";
  EXPECT_TRUE(comes_true([&] { return read_file(opened).ends_with('\n'); })) << program_log();
  const Json stayed =
      post(session_ + "/execute/sync",
           {{"script", "document.getElementById('outside-link').remove(); return location.href"}, {"args", Json::array()}})
          ["value"];

  EXPECT_EQ(read_file(opened), "https://pay.example/order?token=abc\n") << program_log();
  EXPECT_TRUE(stayed.is_string() && stayed.get<std::string>().starts_with("quillfen://localhost/")) << stayed.dump();
  EXPECT_NE(program_log().find("[shell] opened a page of pay.example in the browser"), std::string::npos);
  EXPECT_NE(program_log().find("[shell] refused to open a link that is not an https address"), std::string::npos);
  EXPECT_EQ(program_log().find("token=abc"), std::string::npos) << program_log();
  // The refusals were told to the user; the notice is put away so that the pages shot later are seen bare.
  Json told;
  comes_true([&] {
    told = post(session_ + "/execute/sync",
                {{"script", "const n = document.querySelector('.outside-link-notice'); if (!n) return null;"
                            "const text = n.querySelector('p').textContent; n.querySelector('button').click();"
                            "return text;"},
                 {"args", Json::array()}})["value"];
    return !told.is_null();
  });
  EXPECT_EQ(told, "没能在浏览器中打开这个链接。") << told.dump();
}

// The assistant page shows a streamed answer as its pieces arrive, in order, without falling back to the plain chat.
TEST_F(WholeProgram, TheAssistantPageShowsAStreamedAnswerAsItArrives) {
  cloud_->script("GET", "/api/v1/support/sessions", {{.body = "[]"}});
  cloud_->script("POST", "/api/v1/support/chat/stream",
                 {{.content_type = "text/event-stream",
                   .stream = {{0ms, "data: {\"type\":\"start\",\"session_id\":\"sess-w1\"}\n\n"},
                              {300ms, "data: {\"type\":\"delta\",\"text\":\"你好，\"}\n\n"},
                              {600ms, "data: {\"type\":\"delta\",\"text\":\"<b>我是</b>托维莫\"}\n\n"},
                              {300ms, "data: {\"type\":\"done\"}\n\n"}}}});
  constexpr const char* kAsk = R"js(
const done = arguments[0];
const started = Date.now();
localStorage.removeItem('zorvan_support_session');
location.hash = '#/support';
let asked = false;
const seen = [];
// The second piece, and what follows it on its stream, reach the page once the first piece is on screen.
const heldBack = [];
let holding = null;
let releasing = false;
const onPush = (event) => {
  if (releasing) return;
  const message = JSON.parse(event.detail);
  if (holding === null && message.payload?.type === 'delta' && String(message.payload.text).includes('我是')) {
    holding = message.callback;
  }
  if (holding === null || message.callback !== holding) return;
  event.stopImmediatePropagation();
  heldBack.push(event.detail);
};
// Listening while capturing runs before the bridge's own listener on the window.
addEventListener('quillfen:push', onPush, true);
const handOver = () => {
  removeEventListener('quillfen:push', onPush, true);
  releasing = true;
  for (const detail of heldBack.splice(0)) dispatchEvent(new CustomEvent('quillfen:push', { detail }));
  releasing = false;
};
const poll = () => {
  if (Date.now() - started > 120000) {
    handOver();
    return done({ timeout: true, seen, text: document.body.innerText.slice(0, 600) });
  }
  const input = document.querySelector('input[placeholder="输入你的问题…"]');
  if (!asked && input) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '你是谁');
    input.dispatchEvent(new Event('input', { bubbles: true }));
    asked = true;
    setTimeout(() => document.querySelector('button[type=submit]').click(), 50);
  }
  const bubble = [...document.querySelectorAll('[data-testid=msg-assistant] > div:first-child')].pop();
  const text = bubble ? bubble.textContent : null;
  if (text !== null && seen[seen.length - 1] !== text) seen.push(text);
  if (text === '你好，' && heldBack.length > 0) handOver();
  if (text === '你好，<b>我是</b>托维莫' && !document.querySelector('.support-thinking')) {
    return done({ seen, bold: document.querySelectorAll('[data-testid=conversation] b').length,
                  stored: localStorage.getItem('zorvan_support_session') });
  }
  setTimeout(poll, 20);
};
poll();
)js";
  const Json shown = run_async(kAsk);
  ASSERT_TRUE(shown.contains("seen") && !shown.contains("timeout")) << shown.dump() << program_log();
  EXPECT_EQ(shown["seen"].back(), "你好，<b>我是</b>托维莫");
  // The first piece was on screen before the second reached the page.
  bool first_alone = false;
  for (const auto& text : shown["seen"]) first_alone = first_alone || text == "你好，";
  EXPECT_TRUE(first_alone) << shown.dump();
  EXPECT_EQ(shown.value("bold", -1), 0);
  EXPECT_EQ(shown.value("stored", ""), "sess-w1");
  const auto asked = cloud_->requests_to("POST", "/api/v1/support/chat/stream");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Json::parse(asked[0].body, nullptr, false).value("message", ""), "你是谁");
  EXPECT_TRUE(cloud_->requests_to("POST", "/api/v1/support/chat").empty());
}

TEST_F(WholeProgram, ClosingTheWindowHidesItWhileTheProgramAndItsTrayLiveOn) {
  EXPECT_NE(program_log().find("[tray] system tray built"), std::string::npos) << program_log();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const auto window = main_window_on_display(display);
  ASSERT_TRUE(window) << "no main window on the display";

  request_close(display, *window);
  XWindowAttributes attributes{};
  comes_true([&] {
    XGetWindowAttributes(display, *window, &attributes);
    return attributes.map_state == IsUnmapped;
  });
  EXPECT_EQ(attributes.map_state, IsUnmapped) << "the window was not hidden";
  XCloseDisplay(display);

  EXPECT_NE(program_log().find("[tray] window hidden, app still running in background"), std::string::npos)
      << program_log();
  EXPECT_FALSE(fs::exists(folder_ / "exit-code")) << "closing the window ended the program";
  // The hidden page still reaches the core.
  const Json reply = invoke("get_guardian_state");
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply["value"]["paused_until"], 0) << reply.dump();
}

// Releases the stand-in's held answers as it goes, and holds them again for the tests that follow.
class ReleasedOnLeaving {
 public:
  explicit ReleasedOnLeaving(testing::StandInCloud& cloud) : cloud_(cloud) {}
  ~ReleasedOnLeaving() {
    cloud_.release_held();
    cloud_.hold_again();
  }
  ReleasedOnLeaving(const ReleasedOnLeaving&) = delete;
  ReleasedOnLeaving& operator=(const ReleasedOnLeaving&) = delete;

 private:
  testing::StandInCloud& cloud_;
};

// Runs after the SMS login above: the account page reached by clicking from "/", one click on its top-up
// button places one order and the desktop is asked to open that order's cashier, though the order's answer
// comes back well after the click; the dialog waits on that order until the balance rises.
TEST_F(WholeProgram, ATopUpFromTheAccountPageOpensTheCashierOfExactlyOneOrder) {
  cloud_->script("GET", "/api/v1/billing/overview", {{.body = R"({"spendable":30,"tier_name":"白银","discount":1})"}});
  cloud_->script("POST", "/api/v1/billing/topup",
                 {{.body = R"({"order_id":"o-1","out_trade_no":"t-1","amount":200,"status":"pending",)"
                           R"("pay_url":"https://pay.example/topup-1"})",
                   .held = true}});
  const Json account =
      walk({"", "/", Json::array({click("⚙️ 设置"), click("管理我的订阅 / 账号"), click("¥200")}), "/account",
            "去充值（支付宝）"});
  ASSERT_TRUE(account.contains("hash")) << account.dump() << program_log();
  // The user's own click, as the window receives it.
  const Json found =
      post(session_ + "/element", {{"using", "xpath"}, {"value", "//button[text()='去充值（支付宝）']"}})["value"];
  ASSERT_TRUE(found.is_object() && !found.empty()) << found.dump();
  const ReleasedOnLeaving held(*cloud_);
  post(session_ + "/element/" + found.begin().value().get<std::string>() + "/click", Json::object());
  // The money arrives as the order is made, before its answer reaches the page and so before the dialog first
  // looks at the balance: the dialog waits for the balance to rise above what it was before the order.
  ASSERT_TRUE(comes_true([&] { return !cloud_->requests_to("POST", "/api/v1/billing/topup").empty(); }))
      << program_log();
  cloud_->script("GET", "/api/v1/billing/overview", {{.body = R"({"spendable":230,"tier_name":"白银","discount":1})"}});
  cloud_->release_held();
  // The desktop is asked to open the order's cashier.
  const auto opened = folder_ / "opened";
  const auto cashiers = [&] {
    const std::string lines = read_file(opened);
    std::size_t count = 0;
    for (std::size_t at = lines.find("https://pay.example/topup-1\n"); at != std::string::npos;
         at = lines.find("https://pay.example/topup-1\n", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(comes_true([&] { return cashiers() > 0; })) << read_file(opened) << program_log();
  const Json arrived = run_async(R"js(
const done = arguments[0];
const started = Date.now();
const poll = () => {
  if (document.body.innerText.includes('充值到账，余额已更新')) return done({ arrived: true });
  if (Date.now() - started > 120000) return done({ timeout: true, text: document.body.innerText.slice(0, 600) });
  setTimeout(poll, 100);
};
poll();
)js");
  EXPECT_EQ(arrived.value("arrived", false), true) << arrived.dump() << program_log();
  // Once the dialog is done with the order, the desktop was asked to open its cashier once.
  EXPECT_EQ(cashiers(), 1u) << read_file(opened) << program_log();
  const auto orders = cloud_->requests_to("POST", "/api/v1/billing/topup");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(Json::parse(orders[0].body, nullptr, false).value("amount", 0.0), 200.0) << orders[0].body;
  EXPECT_EQ(orders[0].header("Authorization"), "Bearer acct-SECRET-88");
}

// A pop-up of this test's own program, whose title a rule from the service names, is asked to close by
// the real patrol; a window of the same program whose title no rule names is left alone.
TEST_F(WholeProgram, ThePopUpPatrolClosesAMatchingWindowAndLeavesTheOther) {
  cloud_->script("GET", "/api/home/popup_rules",
                 {{.body = R"({"rules":[{"process":"whole_program","title_keywords":["弹窗广告"]}]})"}});
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const auto open_window = [&](const std::string& title) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 120, 80, 0, 0, 0);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSetWMProtocols(display, window, &delete_window, 1);
    XMapWindow(display, window);
    return window;
  };
  const Window pop_up = open_window("今日弹窗广告");
  const Window document = open_window("工作文档");
  XSync(display, False);

  EXPECT_EQ(invoke("popup_guard_refresh_rules").value("value", Json()), 1);
  EXPECT_EQ(invoke("popup_guard_set_enabled", {{"enabled", true}}).value("ok", false), true);

  // The patrol looks every five seconds.
  std::vector<Window> asked;
  comes_true([&] {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == protocols &&
          static_cast<Atom>(event.xclient.data.l[0]) == delete_window) {
        asked.push_back(event.xclient.window);
      }
    }
    return !asked.empty();
  });
  // The round that closed the pop-up went past the other window too.
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == protocols) asked.push_back(event.xclient.window);
  }
  EXPECT_EQ(asked, std::vector<Window>{pop_up}) << program_log();
  EXPECT_TRUE(comes_true([] {
    return program_log().find("[popup_guard] 已关闭弹窗: whole_program_test | 今日弹窗广告") != std::string::npos;
  })) << program_log();
  // The record is written just after the window is asked to close.
  Json state;
  comes_true([&] {
    state = invoke("popup_guard_get_state").value("value", Json());
    return !state.value("records", Json::array()).empty();
  });
  ASSERT_EQ(state.value("records", Json::array()).size(), 1u) << state.dump();
  EXPECT_EQ(state["records"][0]["key"], "whole_program_test|今日弹窗广告");

  invoke("popup_guard_set_enabled", {{"enabled", false}});
  XDestroyWindow(display, pop_up);
  XDestroyWindow(display, document);
  XCloseDisplay(display);

  // The settings list the record like the other lists, set apart from the buttons around it.
  shoot_pages({{"settings-popup-records", "/", Json::array({click("⚙️ 设置")}), "/settings", "最近拦截（1 条）",
                "最近拦截（1 条）"}});
}

// The guardian starts with the program. Its first maintenance round cleans the test's own temporary folder,
// leaves everything outside the test's folder alone, and keeps its lines in the client's state file.
TEST_F(WholeProgram, TheGuardiansFirstRoundStaysInTheTestsFoldersAndIsRecorded) {
  const Json state = guardian_state_after_first_round(120s);
  ASSERT_TRUE(state.is_object()) << program_log();
  EXPECT_TRUE(fs::exists(outside_marker_)) << outside_marker_;
  EXPECT_FALSE(fs::exists(folder_ / "temp" / "stale.tmp"));
  EXPECT_TRUE(fs::exists(folder_ / "temp" / "fresh.tmp"));

  const Json& summary = state["last_summary"];
  ASSERT_TRUE(summary.is_array()) << state.dump();
  const auto has_line = [&](std::string_view start) {
    return std::any_of(summary.begin(), summary.end(), [&](const Json& line) {
      return line.is_string() && line.get<std::string>().starts_with(start);
    });
  };
  EXPECT_TRUE(has_line("[垃圾清理] 已清理系统临时文件：删除 1 个文件")) << summary.dump();
  EXPECT_TRUE(has_line("[开机项审计] ")) << summary.dump();
  EXPECT_TRUE(has_line("[磁盘预警] ")) << summary.dump();
  EXPECT_TRUE(has_line("[流氓软件巡检] ")) << summary.dump();
  // The first tick of a fresh installation patrols, then runs the round, which patrols again.
  ASSERT_EQ(state["history"].size(), 2u) << state.dump();
  EXPECT_EQ(state["history"][1]["lines"], summary);
  EXPECT_GT(state.value("last_m4_patrol_at", 0), 0);
  EXPECT_NE(program_log().find("[guardian] [流氓软件巡检] "), std::string::npos);
}

// A reinstall started from its page runs the real pre-check, which this machine fails (the stand-in `net`
// says the user is no administrator); the task ends failed and its order is refunded exactly once.
TEST_F(WholeProgram, AReinstallStartedFromItsPageFailsItsPreCheckAndIsRefundedOnce) {
  std::ofstream(folder_ / "bin" / "net") << "#!/bin/sh\nexit 2\n";
  fs::permissions(folder_ / "bin" / "net", fs::perms::owner_all);
  cloud_->script("POST", "/api/home/reinstall/fail", {{.body = R"({"refund_id":"RF-7"})"}});
  const Json ended = run_async(R"js(
const done = arguments[0];
const started = Date.now();
const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text);
let clicked = false;
location.hash = '#/reinstall';
const poll = () => {
  if (Date.now() - started > 120000) return done({ timeout: true, text: document.body.innerText.slice(0, 800) });
  if (!clicked && button('开始一键重装')) {
    button('开始一键重装').click();
    clicked = true;
  } else if (clicked && document.body.innerText.includes('已自动退款')) {
    return done({ text: document.body.innerText });
  }
  setTimeout(poll, 50);
};
poll();
)js");
  ASSERT_FALSE(ended.contains("timeout")) << ended.dump() << program_log();
  const std::string text = ended.value("text", "");
  EXPECT_NE(text.find("✗ 重装失败"), std::string::npos) << text;
  EXPECT_NE(text.find("客户端需要以管理员权限运行（重装要写系统引导项）"), std::string::npos) << text;
  EXPECT_NE(text.find("已自动退款（即时退回额度池，退款单号 RF-7）"), std::string::npos) << text;
  EXPECT_EQ(text.find("开始一键重装"), std::string::npos) << "a finished task hides the start card";

  const auto refunds = cloud_->requests_to("POST", "/api/home/reinstall/fail");
  ASSERT_EQ(refunds.size(), 1u);
  const Json body = Json::parse(refunds[0].body, nullptr, false);
  EXPECT_EQ(body.value("target_os", ""), "win11_22h2") << refunds[0].body;
  EXPECT_TRUE(body.value("reason", "").starts_with("预检未通过：")) << refunds[0].body;

  const Json stored = Json::parse(read_file(folder_ / "data" / "quillfen" / "reinstall_state.json"), nullptr, false);
  EXPECT_EQ(stored.value("status", ""), "failed") << stored.dump();
  EXPECT_EQ(stored["refund"].value("status", ""), "completed") << stored.dump();
  ASSERT_EQ(stored["history"].size(), 1u) << stored.dump();
  EXPECT_EQ(stored["history"][0].value("step", ""), "Step1_PreCheck");
}

// Starts `count` chat streams from the page, on channels `first` onward and with request ids `firstId` onward,
// without waiting for their ends; window.__streamed counts the messages each channel received.
constexpr const char* kStartStreams = R"js(
const [count, first, firstId, done] = arguments;
const seen = {};
window.__streamed = seen;
window.addEventListener('quillfen:push', (event) => {
  const message = JSON.parse(event.detail);
  if (message.callback >= first && message.callback < first + count) seen[message.callback] = (seen[message.callback] || 0) + 1;
});
for (let i = 0; i < count; ++i) {
  const request = { id: firstId + i, cmd: 'support_chat_stream', args: { message: 'hi', onEvent: `__CHANNEL__:${first + i}` } };
  window.dispatchEvent(new CustomEvent('quillfen:invoke', { detail: JSON.stringify(request) }));
}
done(true);
)js";

constexpr const char* kStreamedCount =
    "arguments[0](Object.values(window.__streamed || {}).reduce((sum, n) => sum + n, 0))";

// The program's own process (the driver starts it through the wrapper); 0 when it cannot be found.
pid_t program_pid() {
  const fs::path binary = fs::canonical(QUILLFEN_CLIENT_BINARY);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == binary) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

// Resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends every invocation of `calls` ([command, args] pairs) at once, with request ids `firstId` onward in the
// order of the calls, and counts the answers each gets, until all are answered and a moment longer (a second
// answer would show then), or until `limit_ms`. Run as an asynchronous script it answers then; run at once
// (with null for the callback) it leaves its result in window.__batch. Meanwhile window.__batchAnswered counts
// the calls answered so far.
constexpr const char* kHeldBatch = R"js(
const [calls, firstId, limit_ms, callback] = arguments;
const done = typeof callback === 'function' ? callback : (result) => { window.__batch = result; };
const started = Date.now();
const ids = new Map(calls.map((_, index) => [firstId + index, index]));
const answers = calls.map(() => []);
window.__batchAnswered = 0;
const onReply = (event) => {
  const reply = JSON.parse(event.detail);
  if (!ids.has(reply.id)) return;
  if (answers[ids.get(reply.id)].length === 0) window.__batchAnswered += 1;
  answers[ids.get(reply.id)].push(reply);
  if (answers.every((each) => each.length > 0)) finish(1000);
};
let finishing = false;
const finish = (after) => {
  if (finishing) return;
  finishing = true;
  const ms = Date.now() - started;
  setTimeout(() => {
    window.removeEventListener('quillfen:reply', onReply);
    done({ answers, ms });
  }, after);
};
window.addEventListener('quillfen:reply', onReply);
for (const [id, index] of ids) {
  const [cmd, args] = calls[index];
  window.dispatchEvent(new CustomEvent('quillfen:invoke', { detail: JSON.stringify({ id, cmd, args }) }));
}
setTimeout(() => finish(0), limit_ms);
)js";

// Asks the core for the login state (request id `id`) and answers, as the answer comes, whether it was a value,
// and how far the page's other work had got by then: the calls of kHeldBatch answered and the messages
// kStartStreams counted (`streamed`, and `streamedWhenAsked` as the call was made).
constexpr const char* kLocalCommandBeside = R"js(
const [id, done] = arguments;
const streamed = () => Object.values(window.__streamed || {}).reduce((sum, n) => sum + n, 0);
const streamedWhenAsked = streamed();
const timer = setTimeout(() => done({ noReply: true }), 120000);
const onReply = (event) => {
  const reply = JSON.parse(event.detail);
  if (reply.id !== id) return;
  clearTimeout(timer);
  removeEventListener('quillfen:reply', onReply);
  done({ value: reply.ok === true, batchAnswered: window.__batchAnswered ?? 0, streamed: streamed(),
         streamedWhenAsked });
};
addEventListener('quillfen:reply', onReply);
dispatchEvent(new CustomEvent('quillfen:invoke', { detail: JSON.stringify({ id, cmd: 'get_login_state', args: {} }) }));
)js";

// The page's random numbers may repeat: every call of a batch is still sent once and answered once.
TEST_F(WholeProgram, EveryCallOfABatchIsSentOnceWhenThePagesRandomNumbersRepeat) {
  post(session_ + "/execute/sync",
       {{"script", "window.__random = Math.random; let drawn = 0;"
                   "Math.random = () => [0.5, 0.5, 0.25, 0.75][drawn++ % 4];"},
        {"args", Json::array()}});
  const Json calls = Json::array({Json::array({"plugin:app|version", Json::object()}),
                                  Json::array({"get_login_state", Json::object()}),
                                  Json::array({"plugin:app|version", Json::object()})});
  const Json batch = run_async(kHeldBatch, Json::array({calls, request_ids(calls.size()), 120000}));
  post(session_ + "/execute/sync", {{"script", "Math.random = window.__random;"}, {"args", Json::array()}});
  ASSERT_TRUE(batch.contains("answers")) << batch.dump();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(batch["answers"][i].size(), 1u) << "call " << i << " (" << calls[i][0] << "): " << batch["answers"][i].dump();
  }
}

// Answers that come after the client's own time limit, while the page sent nothing for longer than WebKit
// keeps its idle script context, and one that comes later still: the program lives on, every call is answered
// once, and a local command answers between the rounds.
TEST_F(WholeProgram, LateAnswersAndAStragglerNeverCrashTheProgram) {
  cloud_->script("GET", "/api/v1/support/sessions", {{.body = "[]", .delay = 16s}});
  cloud_->script("GET", "/downloads/pc/latest.json", {{.status = 404, .body = "{}", .delay = 21s}});
  post(session_ + "/execute/sync", {{"script", "location.hash = '#/feedback'"}, {"args", Json::array()}});
  Json calls = Json::array();
  for (int i = 0; i < 16; ++i) calls.push_back(Json::array({"support_sessions", Json::object()}));
  calls.push_back(Json::array({"plugin:updater|check", {{"timeout", 20000}}}));
  for (int cycle = 0; cycle < 10; ++cycle) {
    const Json batch = run_async(kHeldBatch, Json::array({calls, request_ids(calls.size()), 120000}));
    ASSERT_TRUE(batch.contains("answers")) << "cycle " << cycle << ": " << batch.dump() << program_log();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Json& answers = batch["answers"][i];
      ASSERT_EQ(answers.size(), 1u) << "cycle " << cycle << ", call " << i << ": " << answers.dump();
      EXPECT_EQ(answers[0].value("ok", true), false) << answers.dump();
      if (i < 16) {
        EXPECT_TRUE(answers[0].value("error", "").starts_with("网络错误: ")) << answers.dump();
      }
    }
    EXPECT_GE(batch.value("ms", 0), 19000) << "the straggler came last: " << batch.dump();
    EXPECT_TRUE(invoke("get_login_state").contains("value")) << "cycle " << cycle;
  }
  cloud_->script("GET", "/api/v1/support/sessions", {{.body = "[]"}});
  cloud_->script("GET", "/downloads/pc/latest.json", {{.status = 404, .body = R"({"detail": "Not Found"})"}});
  post(session_ + "/execute/sync", {{"script", "location.hash = '#/'"}, {"args", Json::array()}});
}

// A service that takes every connection and never sends a header: 38 calls at once each end on their own time
// limit (the update check on its longer one), every one is answered once and the program lives on.
TEST_F(WholeProgram, ABatchOfCallsToASilentServiceIsAnsweredOnce) {
  const std::vector<std::string> reads = {"/api/v1/support/sessions", "/api/v1/wow/reports", "/api/v1/billing/referral/mine"};
  for (const auto& path : reads) cloud_->script("GET", path, {{.body = "{}", .delay = 25s}});
  cloud_->script("GET", "/downloads/pc/latest.json", {{.status = 404, .body = "{}", .delay = 25s}});
  const std::vector<std::string> commands = {"support_sessions", "get_wow_reports", "get_referral_mine"};
  Json calls = Json::array();
  for (int i = 0; i < 37; ++i) calls.push_back(Json::array({commands[i % commands.size()], Json::object()}));
  calls.push_back(Json::array({"plugin:updater|check", {{"timeout", 20000}}}));
  const Json batch = run_async(kHeldBatch, Json::array({calls, request_ids(calls.size()), 120000}));
  ASSERT_TRUE(batch.contains("answers")) << batch.dump() << program_log();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& answers = batch["answers"][i];
    ASSERT_EQ(answers.size(), 1u) << "call " << i << " (" << calls[i][0] << "): " << answers.dump();
    EXPECT_EQ(answers[0].value("ok", true), false) << answers.dump();
  }
  for (const auto& path : reads) cloud_->script("GET", path, {{.body = "{}"}});
  cloud_->script("GET", "/downloads/pc/latest.json", {{.status = 404, .body = R"({"detail": "Not Found"})"}});
  EXPECT_EQ(invoke("plugin:app|version").value("value", Json()), "1.1.0");
}

// The service streams without end to a page that takes each message slowly: the core reads no faster than
// the page takes the messages, so its memory stays flat and the window keeps answering; a page loaded anew
// ends the stream.
TEST_F(WholeProgram, AnEndlessStreamKeepsMemoryFlatAndCommandsAnswered) {
  const std::string delta = "data: {\"type\":\"delta\",\"text\":\"" + std::string(2000, 'x') + "\"}\n\n";
  cloud_->script("POST", "/api/v1/support/chat/stream",
                 {{.content_type = "text/event-stream", .stream = {{0ms, delta}}, .endless = true}});
  // The page takes each message in 4 ms or more, so it takes this many in 40 s or more: far longer than any
  // answer takes, and far more than can be on the way to the page at once.
  constexpr long kMessagesOfFortySeconds = 10000;
  const pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  post(session_ + "/execute/sync",
       {{"script", "window.addEventListener('quillfen:push', () => { const until = performance.now() + 4; "
                   "while (performance.now() < until); });"},
        {"args", Json::array()}});
  const long before = resident_kib(pid);
  ASSERT_EQ(run_async(kStartStreams, Json::array({1, 5100, request_ids(1)})), true);
  ASSERT_TRUE(comes_true([] { return run_async(kStreamedCount).get<long>() > 0; })) << "the stream never came";
  const Json streamed_before = run_async(kStreamedCount);
  long most = before;
  for (int i = 0; i < 6; ++i) {
    const Json local = run_async(kLocalCommandBeside, Json::array({request_ids()}));
    EXPECT_EQ(local.value("value", false), true) << local.dump();
    // The answer waits only behind what is on its way to the page, so it comes long before the page has taken
    // that many more. Queued behind all the service has sent by then, it would come after many times as many.
    EXPECT_LT(local.value("streamed", 0L) - local.value("streamedWhenAsked", 0L), kMessagesOfFortySeconds)
        << "get_login_state during the stream: " << local.dump();
    std::this_thread::sleep_for(1s);
    most = std::max(most, resident_kib(pid));
  }
  EXPECT_TRUE(comes_true([&] { return run_async(kStreamedCount).get<long>() > streamed_before.get<long>(); }))
      << "the stream stopped coming";
  EXPECT_LT(most - before, 50 * 1024) << "resident memory grew from " << before << " KiB to " << most << " KiB";

  post(session_ + "/refresh", Json::object());
  EXPECT_TRUE(comes_true([] {
    return program_log().find("[shell] channel 5100 closed: the page it was made for is gone") != std::string::npos;
  })) << program_log();
  cloud_->script("POST", "/api/v1/support/chat/stream", {{.body = "{}"}});
}

// A chat stream the service keeps open until the test lets it end: it begins, then sends only lines the page is
// not handed, often enough that the client never finds it silent, and ends once the held answers are released.
const testing::ScriptedAnswer kStreamOpenUntilReleased{
    .content_type = "text/event-stream",
    .stream = {{0ms, "data: {\"type\":\"start\"}\n\n"},
               {.pause = 1s, .bytes = ": still here\n\n", .until_released = true},
               {0ms, "data: {\"type\":\"done\"}\n\n"}}};

// Nine chat streams held open at once by a slow service, and a local command still answers while they are.
TEST_F(WholeProgram, NineOpenStreamsLeaveTheCommandsAnswering) {
  cloud_->script("POST", "/api/v1/support/chat/stream", {kStreamOpenUntilReleased});
  const ReleasedOnLeaving held(*cloud_);
  const auto asked_before = cloud_->requests_to("POST", "/api/v1/support/chat/stream").size();
  ASSERT_EQ(run_async(kStartStreams, Json::array({9, 5200, request_ids(9)})), true);
  ASSERT_TRUE(comes_true([] { return run_async(kStreamedCount) == 9; })) << "not every stream has begun";
  EXPECT_EQ(cloud_->requests_to("POST", "/api/v1/support/chat/stream").size(), asked_before + 9);

  // Answered while all nine are open: none ends before the test lets them.
  const Json local = run_async(kLocalCommandBeside, Json::array({request_ids()}));
  EXPECT_EQ(local.value("value", false), true) << local.dump();
  EXPECT_EQ(local.value("streamed", -1), 9) << local.dump();
  cloud_->release_held();
  EXPECT_TRUE(comes_true([] { return run_async(kStreamedCount) == 18; })) << "not every stream has ended";
  cloud_->script("POST", "/api/v1/support/chat/stream", {{.body = "{}"}});
}

// Seventy chat streams the service keeps open, more than the network commands' lane holds at once, and a hundred
// cloud calls that the service holds too, waiting behind them: a local command is answered before any of them,
// and every call is answered once. The streams come first, since the client gives up on an ordinary call held
// for 15 s, and keep the lane full without end: nothing of the batch is answered before the test lets it.
TEST_F(WholeProgram, HeldCallsAndStreamsNeverKeepALocalCommandWaiting) {
  cloud_->script("GET", "/api/v1/support/sessions", {{.body = "[]", .held = true}});
  cloud_->script("POST", "/api/v1/support/chat/stream", {kStreamOpenUntilReleased});
  const ReleasedOnLeaving held(*cloud_);
  Json calls = Json::array();
  for (int i = 0; i < 70; ++i) {
    calls.push_back(Json::array({"support_chat_stream", {{"message", "hi"}, {"onEvent", "__CHANNEL__:" + std::to_string(5300 + i)}}}));
  }
  for (int i = 0; i < 100; ++i) calls.push_back(Json::array({"support_sessions", Json::object()}));
  // The batch runs in the page while the test asks for the login state beside it.
  post(session_ + "/execute/sync", {{"script", "window.__batch = null;"}, {"args", Json::array()}});
  const auto streams_before = cloud_->requests_to("POST", "/api/v1/support/chat/stream").size();
  const Json started = post(session_ + "/execute/sync", {{"script", kHeldBatch}, {"args", Json::array({calls, request_ids(calls.size()), 240000, nullptr})}});
  ASSERT_FALSE(started["value"].contains("error")) << started.dump();
  // Once the streams fill the lane, a local command is answered before any call of the batch, again and again.
  ASSERT_TRUE(comes_true([&] {
    return cloud_->requests_to("POST", "/api/v1/support/chat/stream").size() - streams_before >=
           shell::Bridge::kMostCommandThreads;
  })) << program_log();
  for (int i = 0; i < 3; ++i) {
    const Json local = run_async(kLocalCommandBeside, Json::array({request_ids()}));
    EXPECT_EQ(local.value("value", false), true) << "round " << i << ": " << local.dump();
    EXPECT_EQ(local.value("batchAnswered", -1), 0) << "round " << i << ": " << local.dump();
  }
  cloud_->release_held();
  Json batch;
  comes_true(
      [&] {
        batch = post(session_ + "/execute/sync", {{"script", "return window.__batch;"}, {"args", Json::array()}})["value"];
        return batch.is_object();
      },
      300s);
  ASSERT_TRUE(batch.is_object() && batch.contains("answers")) << batch.dump() << program_log();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(batch["answers"][i].size(), 1u) << "call " << i << " (" << calls[i][0] << "): " << batch["answers"][i].dump();
  }
  cloud_->script("GET", "/api/v1/support/sessions", {{.body = "[]"}});
  cloud_->script("POST", "/api/v1/support/chat/stream", {{.body = "{}"}});
}

// Streams one chat answer on channel `channel` (request id `id`) while the page takes each message slowly for
// `slow_ms` and then quickly again, and waits for the answer (at most `limit_ms`). Answers what the page saw:
// the messages counted, the answers given to the stream, and when the last message and the answer came.
constexpr const char* kSlowThenQuickStream = R"js(
const [channel, id, slow_ms, limit_ms, done] = arguments;
const started = performance.now();
let count = 0;
let last = 0;
const answers = [];
const onPush = (event) => {
  const message = JSON.parse(event.detail);
  if (message.callback !== channel) return;
  ++count;
  last = performance.now() - started;
  if (last < slow_ms) { const until = performance.now() + 3; while (performance.now() < until); }
};
const finish = () => {
  window.removeEventListener('quillfen:push', onPush);
  window.removeEventListener('quillfen:reply', onReply);
  done({ count, answers, last, ms: performance.now() - started });
};
const onReply = (event) => {
  const reply = JSON.parse(event.detail);
  if (reply.id !== id) return;
  answers.push(reply);
  setTimeout(finish, 500);
};
window.addEventListener('quillfen:push', onPush);
window.addEventListener('quillfen:reply', onReply);
setTimeout(finish, limit_ms);
const request = { id, cmd: 'support_chat_stream', args: { message: 'hi', onEvent: `__CHANNEL__:${channel}` } };
window.dispatchEvent(new CustomEvent('quillfen:invoke', { detail: JSON.stringify(request) }));
)js";

// A fast stream the service ends while the page takes its messages slowly: once the page takes them quickly
// again, every message arrives and the stream is answered once, run after run.
TEST_F(WholeProgram, AFastStreamEndedWhileThePageIsSlowIsAnsweredOnce) {
  constexpr int kEvents = 6000;
  std::vector<testing::StreamPiece> pieces;
  for (int i = 0; i < kEvents; ++i) pieces.push_back({0ms, "data: {\"type\":\"delta\",\"text\":\"" + std::to_string(i) + "\"}\n\n"});
  cloud_->script("POST", "/api/v1/support/chat/stream", {{.content_type = "text/event-stream", .stream = pieces}});
  for (int run = 0; run < 4; ++run) {
    const Json seen = run_async(kSlowThenQuickStream, Json::array({5300 + run, request_ids(), 3000, 120000}));
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    EXPECT_EQ(seen.value("count", 0), kEvents) << "run " << run << ": " << seen.dump();
    EXPECT_EQ(seen["answers"].size(), 1u) << "run " << run << ": " << seen.dump();
  }
  EXPECT_EQ(program_log().find("[shell] channel 530"), std::string::npos) << program_log();
  cloud_->script("POST", "/api/v1/support/chat/stream", {{.body = "{}"}});
}


// A second start on the same bus (or, without one, with the same data folder) leaves the running program
// alone: it ends with code 0 at once, and the running program shows its hidden window again.
TEST_F(WholeProgram, ASecondStartShowsTheFirstWindowAndEndsWithCodeZero) {
  const bool bus = ::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Without a bus there is no tray host either, and closing the window would end the program.
  if (const auto shown = main_window_on_display(display); shown && bus) {
    request_close(display, *shown);
    ASSERT_TRUE(comes_true([&] { return !main_window_on_display(display); })) << "the window was not hidden";
  }

  const auto second_log = folder_ / "second-start.log";
  const pid_t second = start_program({}, second_log);
  ASSERT_GT(second, 0);
  EXPECT_EQ(exit_code_within(second, 120s), 0) << read_file(second_log);
  if (bus) {
    EXPECT_NE(read_file(second_log).find("[shell] cn.kelpwise.client is already running: it shows its window and "
                                         "this start ends"),
              std::string::npos)
        << read_file(second_log);
    EXPECT_TRUE(comes_true([&] { return main_window_on_display(display).has_value(); }))
        << "the running program did not show its window";
    EXPECT_NE(program_log().find("[shell] another start asked for the window"), std::string::npos) << program_log();
  } else {
    EXPECT_NE(read_file(second_log).find("[shell] another instance holds"), std::string::npos) << read_file(second_log);
  }
  XCloseDisplay(display);
  // The second start never started workers or tidied the running program's data folder.
  EXPECT_EQ(read_file(second_log).find("[quillfen] startup complete"), std::string::npos) << read_file(second_log);
  const Json reply = invoke("get_guardian_state");
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
}

// A program with no session bus has no tray host: a second start with its data folder is kept out by the
// folder's lock, and closing its window ends it with code 0 instead of hiding it where nothing could
// bring it back.
TEST_F(WholeProgram, WithoutATrayHostClosingTheWindowEndsTheProgram) {
  const auto alone = folder_ / "alone";
  fs::create_directories(alone / "tmp");
  const std::vector<std::pair<std::string, std::string>> changes{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (alone / "no-bus").string()},
      {"XDG_DATA_HOME", (alone / "data").string()},
      {"XDG_CONFIG_HOME", (alone / "config").string()},
      {"TMPDIR", (alone / "tmp").string()},
      {"TMP", (alone / "tmp").string()},
      {"TEMP", (alone / "tmp").string()},
      // Nothing answers there: this program's workers leave the stand-in cloud to the other tests.
      {"HOME_API_BASE", "http://127.0.0.1:1"},
      {"QUILLFEN_UPDATE_FEED", "http://127.0.0.1:1/downloads/pc/latest.json"}};
  const pid_t first = start_program(changes, alone / "first.log");
  ASSERT_GT(first, 0);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::optional<Window> window;
  comes_true([&] {
    window = window_of_process(display, first);
    return window.has_value();
  });
  if (!window) {
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    XCloseDisplay(display);
    FAIL() << "the program shows no window: " << read_file(alone / "first.log");
  }
  comes_true([&] { return read_file(alone / "first.log").find("[quillfen] startup complete") != std::string::npos; });

  const pid_t second = start_program(changes, alone / "second.log");
  ASSERT_GT(second, 0);
  EXPECT_EQ(exit_code_within(second, 120s), 0) << read_file(alone / "second.log");
  EXPECT_NE(read_file(alone / "second.log").find("[shell] another instance holds"), std::string::npos)
      << read_file(alone / "second.log");

  request_close(display, *window);
  XCloseDisplay(display);
  EXPECT_EQ(exit_code_within(first, 120s), 0) << read_file(alone / "first.log");
  EXPECT_NE(read_file(alone / "first.log").find("[tray] no tray host (no session bus: "), std::string::npos)
      << read_file(alone / "first.log");
  EXPECT_EQ(read_file(alone / "first.log").find("[tray] window hidden"), std::string::npos);
}

// Processes that keep the CPU busy while they live, as a loaded machine's other work does.
class BusyCpu {
 public:
  explicit BusyCpu(int count) {
    for (int i = 0; i < count; ++i) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      char* argv[] = {const_cast<char*>("yes"), nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "yes", &actions, nullptr, argv, environ) == 0) pids_.push_back(pid);
      posix_spawn_file_actions_destroy(&actions);
    }
  }
  ~BusyCpu() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  BusyCpu(const BusyCpu&) = delete;
  BusyCpu& operator=(const BusyCpu&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Whether a process of the program runs with `data_home` as the folder of its data.
bool program_runs_with(const fs::path& data_home) {
  const fs::path binary = fs::canonical(QUILLFEN_CLIENT_BINARY);
  const std::string wanted = "XDG_DATA_HOME=" + data_home.string() + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe != binary) continue;
    const std::string environment = '\0' + read_file(entry.path() / "environ");
    if (environment.find('\0' + wanted) != std::string::npos) return true;
  }
  return false;
}

// Started anew again and again on a busy machine, the program answers its first page's first calls every
// time: nobody is logged in, so the home page asks for the login state and, once answered, hands over to the
// work home, which shows the hardware fingerprint it asked for.
TEST_F(WholeProgram, EveryStartAnswersItsFirstPage) {
  const auto alone = folder_ / "starts";
  fs::create_directories(alone / "data" / "quillfen");
  fs::create_directories(alone / "tmp");
  fs::copy_file(folder_ / "data" / "quillfen" / "protocol_acceptance.json",
                alone / "data" / "quillfen" / "protocol_acceptance.json", fs::copy_options::overwrite_existing);
  // Each start is a program of its own: without the session bus it does not hand over to the suite's program.
  const auto wrapper = alone / "client.sh";
  std::ofstream(wrapper) << "#!/bin/sh\nexec env DBUS_SESSION_BUS_ADDRESS=unix:path=" << (alone / "no-bus").string()
                         << " XDG_DATA_HOME=" << (alone / "data").string()
                         << " XDG_CONFIG_HOME=" << (alone / "config").string() << " TMPDIR=" << (alone / "tmp").string()
                         << " TMP=" << (alone / "tmp").string() << " TEMP=" << (alone / "tmp").string()
                         << " HOME_API_BASE=http://127.0.0.1:1 QUILLFEN_UPDATE_FEED=http://127.0.0.1:1/downloads/pc/"
                            "latest.json \"" << QUILLFEN_CLIENT_BINARY << "\" \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);

  const int port = free_loopback_port();
  const std::string port_option = "--port=" + std::to_string(port);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_path = (alone / "driver.log").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_option.c_str()), nullptr};
  pid_t driver = 0;
  ASSERT_EQ(posix_spawnp(&driver, "WebKitWebDriver", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct EndDriver {
    pid_t pid;
    ~EndDriver() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } end_driver{driver};
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(driver_answers(client)) << read_file(log_path);
  const auto post_to = [&](const std::string& path, const Json& body) {
    const auto response = client.Post(path.c_str(), body.dump(), "application/json");
    return response ? Json::parse(response->body, nullptr, false) : Json{{"value", {{"error", "no answer"}}}};
  };
  const Json capabilities = driver_capabilities(wrapper);

  const BusyCpu busy(3);
  for (int start = 0; start < 12; ++start) {
    const Json session = post_to("/session", capabilities);
    ASSERT_TRUE(session["value"].contains("sessionId"))
        << "start " << start << ": " << session.dump() << "\n" << end_of_log(read_file(log_path));
    const std::string path = "/session/" + session["value"]["sessionId"].get<std::string>();
    const Json shown = post_to(path + "/execute/async", {{"script", R"js(
const done = arguments[0];
const started = Date.now();
const poll = () => {
  if (location.hash === '#/work' && /硬件指纹\s*[0-9a-f]{8}…/.test(document.body.innerText)) return done('answered');
  if (Date.now() - started > 120000) return done({ hash: location.hash, text: document.body.innerText.slice(0, 200) });
  setTimeout(poll, 50);
};
poll();
)js"}, {"args", Json::array()}})["value"];
    client.Delete(path.c_str());
    EXPECT_EQ(shown, "answered") << "start " << start << ": " << shown.dump();
    // The session's end does not wait for its program to end; the next start waits for it.
    ASSERT_TRUE(comes_true([&] { return !program_runs_with(alone / "data"); }))
        << "start " << start << " lives on after its session: " << end_of_log(read_file(log_path));
  }
}

// The interface is Chinese, and so is the locale its pages format dates in.
TEST_F(WholeProgram, ThePagePrefersChinese) {
  const Json language = run_async("arguments[0](navigator.language)");
  EXPECT_EQ(language, "zh-CN") << language.dump();
}

// The service announces a transfer once; a receive that fails is offered again only where another folder
// could help. Here it fails before it writes anything, for want of the computer's transfer key: the transfer
// page, opened at the offer the dialog handed over, shows why, and offers the transfer no more.
TEST_F(WholeProgram, AReceiveThatNoFolderCouldMendShowsWhyAndIsNotOfferedAgain) {
  // Transfers go between the devices of an account: the computer is logged in, as the tests above leave it.
  cloud_->script("POST", "/api/v1/identity/sms/login", {{.body = R"({"account_token":"acct-SECRET-66","account_id":"acc-66"})"}});
  cloud_->script("POST", "/api/home/device/bind",
                 {{.body = R"({"device_id":"dev-66","device_token":"dev-SECRET-66","expires_in_days":30})"}});
  const Json login = invoke("sms_login_and_bind", {{"phone", "13712345678"}, {"code", "135790"}});
  ASSERT_TRUE(login.contains("value")) << login.dump() << program_log();
  // What the incoming-transfer dialog's 接收 hands to the transfer page.
  post(session_ + "/execute/sync",
       {{"script", "sessionStorage.setItem('incoming-transfer', JSON.stringify({task_id: 'again-7', root_label: '年度照片', "
                   "file_count: 12, total_bytes: 5242880, source_device_name: '客厅电脑'}));"},
        {"args", Json::array()}});
  const Json home = run_async(R"js(
const [done] = arguments;
const started = Date.now();
location.hash = '#/';
const poll = () => {
  if (location.hash === '#/' && document.body.innerText.includes('重新体检')) return done('home');
  if (Date.now() - started > 120000) return done(document.body.innerText.slice(0, 300));
  setTimeout(poll, 50);
};
poll();
)js");
  ASSERT_EQ(home, "home") << program_log();
  const auto settings_then = [](const char* then) { return Json::array({click("⚙️ 设置"), click(then)}); };
  post(session_ + "/window/rect", {{"width", 900}, {"height", 600}});
  const Json reached = walk({"", "/", settings_then("互传备份 →"), "/transfer", "📥 有待接收的传输"});
  ASSERT_TRUE(reached.contains("hash")) << reached.dump() << program_log();
  // The offer is far down the page: opened from the dialog, the page starts with its folder field in sight.
  const Json field = post(session_ + "/execute/sync", {{"script", R"js(
const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('保存到目录'));
const r = label?.querySelector('input')?.getBoundingClientRect();
return r ? { top: r.top, bottom: r.bottom, height: innerHeight } : null;
)js"},
                                                       {"args", Json::array()}})["value"];
  ASSERT_TRUE(field.is_object()) << field.dump();
  EXPECT_GE(field["top"].get<double>(), 0) << field.dump();
  EXPECT_LE(field["bottom"].get<double>(), field["height"].get<double>()) << field.dump();

  // Types the folder under 保存到目录 and clicks 接受并开始接收, as the user does.
  constexpr const char* kReceiveInto = R"js(
const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('保存到目录'));
const field = label?.querySelector('input');
if (!field) return 'no folder field';
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[0]);
field.dispatchEvent(new Event('input', { bubbles: true }));
return 'typed';
)js";
  constexpr const char* kClickAccept = R"js(
const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '接受并开始接收');
if (!button || button.disabled) return false;
button.click();
return true;
)js";
  const auto failures = [] {
    const std::string log = program_log();
    std::size_t count = 0;
    for (auto at = log.find("接收失败 task=again-7"); at != std::string::npos; at = log.find("接收失败 task=again-7", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto receive_into = [&](const fs::path& folder) {
    EXPECT_EQ(post(session_ + "/execute/sync", {{"script", kReceiveInto}, {"args", Json::array({folder.string()})}})["value"],
              "typed");
    EXPECT_TRUE(comes_true([&] {
      return post(session_ + "/execute/sync", {{"script", kClickAccept}, {"args", Json::array()}}).value("value", false);
    }));
  };

  constexpr const char* kToldNotOffered = R"js(
const text = document.body.innerText;
return text.includes('❌ 请先在「互传备份」页启用互传') && !text.includes('📥 有待接收的传输');
)js";
  receive_into(folder_ / "received-first");
  const bool told = comes_true([&] {
    return failures() >= 1 &&
           post(session_ + "/execute/sync", {{"script", kToldNotOffered}, {"args", Json::array()}}).value("value", false);
  });
  ASSERT_TRUE(told) << program_log();
  shoot_page_as_shown("transfer-receive-failed", "/transfer", "传输进度");
  EXPECT_EQ(failures(), 1u);
}

// Shows the home page's cards once a checkup has answered, with cause 8 detected and `evidence` as its lines:
// the answer to a recheck is rewritten as it reaches the page. Then looks at cause 8's evidence: `faults` names
// each way a line is not shown whole (the evidence area scrolls, a line reads otherwise, a piece of a line's
// text lies outside the evidence area, the card or a box that cuts what runs past it).
constexpr const char* kCauseEvidenceShown = R"js(
const [evidence, done] = arguments;
if (location.hash !== '#/') location.hash = '#/';
const started = Date.now();
const parse = (event) => { try { return JSON.parse(event.detail); } catch { return {}; } };
const calls = new Set();
let answered = false;
const onInvoke = (event) => {
  const call = parse(event);
  if (call.cmd === 'run_diagnostics') calls.add(call.id);
};
const onReply = (event) => {
  const reply = parse(event);
  if (!calls.has(reply.id) || !reply.ok || !Array.isArray(reply.value)) return;
  calls.delete(reply.id);
  event.stopImmediatePropagation();
  reply.value = reply.value.map((cause) => cause.id === 8 ? { ...cause, detected: true, severity: 'high', evidence } : cause);
  answered = true;
  dispatchEvent(new CustomEvent('quillfen:reply', { detail: JSON.stringify(reply) }));
};
const finish = (result) => {
  removeEventListener('quillfen:invoke', onInvoke);
  removeEventListener('quillfen:reply', onReply, true);
  done({ ...result, window: `${innerWidth}x${innerHeight}` });
};
const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
                                 inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
const look = (card, lines) => {
  const area = lines[0].parentElement;
  const faults = [];
  if (area.scrollHeight > area.clientHeight) {
    faults.push(`the evidence area shows ${area.clientHeight} of ${area.scrollHeight} px`);
  }
  // The boxes from the line's up to the card's that cut what runs past them.
  const cutters = (e) => {
    const boxes = [];
    for (let box = e; box !== card.parentElement; box = box.parentElement) {
      if (getComputedStyle(box).overflow !== 'visible') boxes.push(box);
    }
    return boxes;
  };
  lines.forEach((line, index) => {
    const text = line.textContent;
    if (text !== `· ${evidence[index]}`) faults.push(`line ${index + 1} reads "${text}"`);
    const range = document.createRange();
    range.selectNodeContents(line);
    const pieces = [...range.getClientRects()];
    const bounds = [[area, 'the evidence area'], [card, 'the card'],
                    ...cutters(line).map((box) => [box, box.className])];
    for (const [box, what] of bounds) {
      if (!pieces.every((piece) => within(piece, box.getBoundingClientRect()))) {
        faults.push(`line ${index + 1} runs out of ${what}: "${text}"`);
      }
    }
  });
  return { faults, shown: area.clientHeight, needed: area.scrollHeight };
};
const recheck = () => [...document.querySelectorAll('button')].find((b) => b.textContent === '🔍 重新体检');
let clicked = false;
const poll = () => {
  if (Date.now() - started > 120000) return finish({ timeout: true, text: document.body.innerText.slice(0, 400) });
  if (!clicked) {
    if (recheck()) {
      addEventListener('quillfen:invoke', onInvoke);
      addEventListener('quillfen:reply', onReply, true);
      recheck().click();
      clicked = true;
    }
    return setTimeout(poll, 50);
  }
  const card = document.querySelectorAll('[data-testid=cause-card]')[7];
  const lines = card ? [...card.querySelectorAll('div')].filter((e) => e.children.length === 0 &&
                                                                        e.textContent.startsWith('· ')) : [];
  if (!answered || document.querySelector('[data-testid=checking]') || lines.length !== evidence.length) {
    return setTimeout(poll, 50);
  }
  requestAnimationFrame(() => requestAnimationFrame(() => finish(look(card, lines))));
};
poll();
)js";

// A detected cause shows every line of its evidence whole, however many lines they take: the card grows for
// them, and nothing in it scrolls. Three findings of the network cause as its scan words them, and four long
// ones (one a path that has no place to break), at the usual window size and at the minimum.
TEST_F(WholeProgram, ACauseCardShowsEveryLineOfItsEvidenceWhole) {
  const Json evidences[] = {
      {"DNS 服务器 114.114.114.114, 8.8.8.8", "网卡驱动：Realtek PCIe GbE Family Controller", "8.8.8.8 延迟 800 ms"},
      {"DNS 服务器 114.114.114.114, 8.8.8.8, 223.5.5.5, 223.6.6.6, 119.29.29.29, 180.76.76.76",
       "网卡驱动：Intel(R) Ethernet Connection (7) I219-V Generic Microsoft Kernel Debug Network Adapter",
       "8.8.8.8 延迟 800 ms，最近一小时内连续三次超时，路由器与光猫之间的网线可能接触不良",
       "C:\\Windows\\System32\\drivers\\etc\\hosts\\192.168.0.0\\quillfen-network-check.log"},
  };
  const int number = ++shots_taken_;
  for (const auto& [width, height] : kShotSizes) {
    post(session_ + "/window/rect", {{"width", width}, {"height", height}});
    for (const Json& evidence : evidences) {
      const Json shown = run_async(std::string(kCauseEvidenceShown), Json::array({evidence}));
      ASSERT_TRUE(shown.contains("faults")) << shown.dump() << program_log();
      EXPECT_EQ(shown["faults"], Json::array()) << width << "x" << height << ": " << shown.dump();
    }
    shoot_shown_page("home-evidence", "/", number, width, height, "上不了网");
  }
}

// Each line of every cause card's title and of the name below it, once the checkup has answered, at the usual
// window size and at the minimum; `lonely` names each line that holds a single character.
constexpr const char* kLonelyTitleCharacters = R"js(
const [done] = arguments;
if (location.hash !== '#/') location.hash = '#/';
const started = Date.now();
const lineTexts = (e) => {
  const text = e.firstChild;
  const lines = new Map();
  const range = document.createRange();
  for (let i = 0; i < text.length; ++i) {
    if (!text.data[i].trim()) continue;
    range.setStart(text, i);
    range.setEnd(text, i + 1);
    // A character first on its line also gets an empty box at the end of the line before.
    const boxes = [...range.getClientRects()].filter((box) => box.width > 0);
    if (boxes.length === 0) continue;
    const top = Math.round(boxes[boxes.length - 1].top);
    lines.set(top, (lines.get(top) ?? '') + text.data[i]);
  }
  return [...lines.values()];
};
const poll = () => {
  if (Date.now() - started > 120000) return done({ timeout: true, text: document.body.innerText.slice(0, 400) });
  const cards = [...document.querySelectorAll('[data-testid=cause-card]')];
  if (cards.length !== 10 || document.querySelector('[data-testid=checking]') ||
      document.body.innerText.includes('未检查')) {
    return setTimeout(poll, 50);
  }
  const lonely = [];
  for (const card of cards) {
    // The head holds the cause's number, then the title above the name.
    for (const title of card.firstElementChild.children[1].children) {
      const lines = lineTexts(title);
      if (lines.some((line) => line.length === 1)) lonely.push(lines.join(' / '));
    }
  }
  done({ lonely, window: `${innerWidth}x${innerHeight}` });
};
poll();
)js";

// No line of a cause card's title, or of the name below it, holds a single character.
TEST_F(WholeProgram, NoLineOfACauseCardsTitleHoldsASingleCharacter) {
  for (const auto& [width, height] : kShotSizes) {
    post(session_ + "/window/rect", {{"width", width}, {"height", height}});
    const Json titles = run_async(kLonelyTitleCharacters);
    ASSERT_TRUE(titles.contains("lonely")) << titles.dump() << program_log();
    EXPECT_EQ(titles["lonely"], Json::array()) << width << "x" << height << ": " << titles.dump();
  }
}

// The place of the assistant page's header and of its buttons "历史会话（1）" and "新会话" (null when not shown), as
// [left, top, right, bottom].
constexpr const char* kSessionButtonsPlaces = R"js(
const place = (e) => {
  if (!e || getComputedStyle(e).visibility === 'hidden') return null;
  const r = e.getBoundingClientRect();
  return [r.left, r.top, r.right, r.bottom].map(Math.round);
};
const button = (text) => [...document.querySelectorAll('.page-header button')].find((b) => b.textContent === text);
return { header: place(document.querySelector('.page-header')), sessions: place(button('历史会话（1）')),
         fresh: place(button('新会话')) };
)js";

// On the assistant page with a session to go back to, "历史会话（1）" ends at the header's right edge, where the
// page's own buttons end; it moves nothing as it comes late, and once a session's messages show, so does "新会话",
// and "历史会话（1）" stays where it was.
TEST_F(WholeProgram, TheAssistantsSessionsButtonEndsAtTheHeadersEdgeAndStaysThere) {
  cloud_->script("GET", "/api/v1/support/sessions", {{.body = R"({"items":[{"id":"s-1","title":"充值额度"}]})"}});
  cloud_->script("GET", "/api/v1/support/sessions/s-1",
                 {{.body = R"({"session_id":"s-1","messages":[{"role":"user","text":"充 100 额度"},)"
                           R"({"role":"assistant","text":"好的，已为您查到额度池。"}]})"}});
  const auto places = [] {
    return post(session_ + "/execute/sync", {{"script", kSessionButtonsPlaces}, {"args", Json::array()}})["value"];
  };
  const Json to_support = Json::array({click("⚙️ 设置"), click("问托维莫 →")});
  Json to_session = to_support;
  to_session.push_back(click("历史会话（1）"));
  to_session.push_back(click("充值额度"));
  for (const auto& [width, height] : kShotSizes) {
    post(session_ + "/window/rect", {{"width", width}, {"height", height}});
    // From the home page, with no session of the assistant's to reopen.
    post(session_ + "/execute/sync",
         {{"script", "localStorage.removeItem('zorvan_support_session'); location.hash = '#/';"},
          {"args", Json::array()}});
    // The sessions come late, and move nothing as they come.
    const Json reached = walk({"", "/", to_support, "/support", "托维莫 · 智能助理", "", {"support_sessions"}});
    ASSERT_TRUE(reached.contains("hash")) << reached.dump();
    const Json alone = places();
    ASSERT_TRUE(alone["sessions"].is_array()) << alone.dump();
    EXPECT_TRUE(alone["fresh"].is_null()) << alone.dump();
    EXPECT_NEAR(alone["sessions"][2].get<double>(), alone["header"][2].get<double>(), 1)
        << width << "x" << height << ": " << alone.dump();

    ASSERT_TRUE(walk({"", "/", to_session, "/support", "好的，已为您查到额度池。"}).contains("hash"));
    const Json beside = places();
    ASSERT_TRUE(beside["fresh"].is_array()) << beside.dump();
    EXPECT_EQ(beside["sessions"], alone["sessions"]) << width << "x" << height << ": " << beside.dump();
    const Json& fresh = beside["fresh"];
    const Json& sessions = beside["sessions"];
    const bool apart = fresh[2] <= sessions[0] || fresh[0] >= sessions[2] || fresh[3] <= sessions[1] ||
                       fresh[1] >= sessions[3];
    EXPECT_TRUE(apart) << beside.dump();
    EXPECT_LE(fresh[2].get<double>(), beside["header"][2].get<double>()) << beside.dump();
  }
  // The session opened here stays this test's own.
  post(session_ + "/execute/sync",
       {{"script", "localStorage.removeItem('zorvan_support_session')"}, {"args", Json::array()}});
}

// Runs last: it ends the program. The window is hidden by now, as it is when the tray quits.
TEST_F(WholeProgram, RefusingTheAgreementEndsTheProcessWithCodeZero) {
  fs::remove(folder_ / "data" / "quillfen" / "protocol_acceptance.json");
  post(session_ + "/refresh", Json::object());
  const Json refused = run_async(R"js(
const done = arguments[0];
const started = Date.now();
// The page asks before it ends the program; the user says yes.
window.confirm = () => true;
const poll = () => {
  if (Date.now() - started > 120000) return done('no agreement');
  const button = [...document.querySelectorAll('button')].find((b) => b.textContent === '不同意，退出安装');
  if (!button) return setTimeout(poll, 50);
  // Answered first: the click ends the program, and with it this script.
  done('refused');
  setTimeout(() => button.click(), 100);
};
poll();
)js");
  EXPECT_EQ(refused, "refused") << program_log();
  const auto exit_file = folder_ / "exit-code";
  // The wrapper creates the file before it writes the code into it.
  comes_true([&] { return read_file(exit_file).ends_with('\n'); });
  ASSERT_TRUE(fs::exists(exit_file)) << program_log();
  EXPECT_EQ(read_file(exit_file), "0\n");
  EXPECT_NE(program_log().find("[shell] the page asked to exit with code 0"), std::string::npos) << program_log();
}


}  // namespace
}  // namespace quillfen

