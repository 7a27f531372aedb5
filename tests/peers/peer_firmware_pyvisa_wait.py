"""The whole firmware with pyvisa and the pyvisa-py backend while one session waits for a measurement
that takes 1,000 s of board time (100 s at the tick used here): another session's clear() ends the wait
(the waiting read fails instead of giving a result, both sessions are answered afterwards), and an
orderly shut-down (SIGTERM) ends the firmware at once with the settings saved.

    peer_firmware_pyvisa_wait.py TORVEX_BINARY

Runs the board in a fresh temporary root, in the caller's network namespace (the test script makes a
private one, so the board's built-in portmapper takes port 111 there)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

try:
    import pyvisa
    import pyvisa_py  # noqa: F401  (the backend must be there)
except ImportError as error:
    print(f"SKIP: pyvisa-py is not installed ({error})")
    sys.exit(77)

RESOURCE = "TCPIP::127.0.0.1::inst0::INSTR"
LONG_AVERAGE = "PULS:MODE MAN;:PULS:PER 10;:AVER1:COUN 100;:AVER1 ON"


class Board:
    """The board program in a temporary root; its standard error is kept."""

    def __init__(self, binary):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="torvex-pyvisa-")
        with open(os.path.join(self.root, "board.conf"), "w") as conf:
            conf.write("flash-blocks 64\nfield 1.5\nplug 1 probe\n")
        self.log = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen([binary, "--root", self.root, "--tick-us", "1000", "--log-stderr",
                                         "--nbns-ports", "0,0"], stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.process.stderr:
            with self.lock:
                self.log.append(line)

    def count(self, text):
        with self.lock:
            return sum(text in line for line in self.log)

    def wait_for(self, text, count=1, limit=30.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.count(text) >= count:
                return True
            time.sleep(0.01)
        return False

    def tail(self):
        with self.lock:
            return "".join(self.log[-40:])

    def remove(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def open_session(rm, limit=30.0):
    end = time.monotonic() + limit
    while True:
        try:
            session = rm.open_resource(RESOURCE)
            session.timeout = 20000
            session.query("*IDN?")
            return session
        except Exception:  # the interface is not up yet
            if time.monotonic() > end:
                raise
            time.sleep(0.2)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    failures = []

    def check(what, ok):
        print(("PASS " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    board = Board(sys.argv[1])
    try:
        if not board.wait_for("board: ready"):
            print(board.tail())
            return 1
        rm = pyvisa.ResourceManager("@py")
        a = open_session(rm)
        b = open_session(rm)
        identity = b.query("*IDN?")

        # A reads a READ? of a 1,000 s average; B clears the device.
        a.write(LONG_AVERAGE)
        a.timeout = 600000
        outcome = {}

        def read_a():
            try:
                outcome["data"] = a.query("READ?")
            except pyvisa.errors.VisaIOError as error:
                outcome["error"] = error.error_code

        dispatched = board.count("_DispatchCommand: READ[:SCALar][:FLUX]?")
        reader = threading.Thread(target=read_a, daemon=True)
        reader.start()
        check("READ? dispatched", board.wait_for("_DispatchCommand: READ[:SCALar][:FLUX]?", dispatched + 1))
        begin = time.monotonic()
        b.timeout = 5000
        try:
            b.clear()
            check("clear of another session while READ? waits", True)
        except pyvisa.errors.VisaIOError as error:
            check(f"clear of another session while READ? waits ({error})", False)
        print(f"the clear took {1000 * (time.monotonic() - begin):.0f} ms")
        reader.join(10)
        check("the waiting READ? ends without a result", not reader.is_alive() and "data" not in outcome)
        check("the clearing session is answered", b.query("*IDN?") == identity)
        a.timeout = 5000
        check("the waiting session is answered", a.query("*IDN?") == identity)

        # A waits again; an orderly shut-down ends the firmware at once, with the settings saved.
        a.timeout = 600000
        dispatched = board.count("_DispatchCommand: READ[:SCALar][:FLUX]?")
        outcome.clear()
        reader = threading.Thread(target=read_a, daemon=True)
        reader.start()
        check("READ? dispatched again", board.wait_for("_DispatchCommand: READ[:SCALar][:FLUX]?", dispatched + 1))
        begin = time.monotonic()
        board.process.send_signal(signal.SIGTERM)
        try:
            status = board.process.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        print(f"the firmware ended {1000 * (time.monotonic() - begin):.0f} ms after SIGTERM")
        check("SIGTERM while READ? waits ends the firmware (status 0)", status == 0)
        settings = os.path.join(board.root, "yaffs", "settings", "LastPowerOff.xml")
        saved = open(settings).read() if os.path.exists(settings) else ""
        check("the settings were saved with the pulse period", 'name="period" value="10"' in saved)
        reader.join(10)
        check("the waiting READ? gave no result", "data" not in outcome)
    finally:
        if failures:
            print(board.tail())
        board.remove()
    print("FAILED: " + ", ".join(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
