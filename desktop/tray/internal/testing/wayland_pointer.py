"""A virtual pointer on a wlroots compositor (sway), spoken in the Wayland
wire protocol over the compositor's socket: the one way to click in a
headless Wayland session. One pointer serves a whole run.

    pointer = VirtualPointer("/run/user/1000/wayland-1", (800, 400))
    pointer.click(16, 24, button="left")
"""
import socket
import struct
import time

BUTTONS = {"left": 0x110, "right": 0x111}  # BTN_LEFT, BTN_RIGHT


def _string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


class VirtualPointer:
    DISPLAY = 1

    def __init__(self, path, screen):
        self.screen = screen
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.last_id = self.DISPLAY  # the compositor takes new ids in order
        self.globals = {}
        self.registry = self._new_id()
        self._send(self.DISPLAY, 1, struct.pack("<I", self.registry))  # get_registry
        self._roundtrip()
        manager = self._bind("zwlr_virtual_pointer_manager_v1", 1)
        seat = self._bind("wl_seat", 1)
        self.pointer = self._new_id()
        self._send(manager, 0, struct.pack("<II", seat, self.pointer))  # create_virtual_pointer
        self._roundtrip()

    def _new_id(self):
        self.last_id += 1
        return self.last_id

    def _find(self, interface):
        for name, (found, _) in self.globals.items():
            if found == interface:
                return name
        raise RuntimeError("the compositor offers no " + interface)

    def _bind(self, interface, version):
        new_id = self._new_id()
        self._send(self.registry, 0, struct.pack("<I", self._find(interface)) + _string(interface)
                   + struct.pack("<II", version, new_id))
        return new_id

    def _send(self, obj, opcode, args=b""):
        self.sock.sendall(struct.pack("<II", obj, (8 + len(args)) << 16 | opcode) + args)

    def _roundtrip(self):
        """Waits until the compositor has handled everything sent so far."""
        callback = self._new_id()
        self._send(self.DISPLAY, 0, struct.pack("<I", callback))  # sync
        while True:
            obj, opcode, args = self._event()
            if obj == self.DISPLAY and opcode == 0:
                raise RuntimeError("Wayland protocol error: %r" % args)
            if obj == self.registry and opcode == 0:
                name, length = struct.unpack_from("<II", args)
                interface = args[8:8 + length - 1].decode()
                version = struct.unpack_from("<I", args, 8 + length + (-length % 4))[0]
                self.globals[name] = (interface, version)
            if obj == callback and opcode == 0:
                return

    def _event(self):
        while True:
            if len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) >= size:
                    args = self.buffer[8:size]
                    self.buffer = self.buffer[size:]
                    return obj, word & 0xFFFF, args
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("the compositor closed the connection")
            self.buffer += data

    def _now(self):
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def move(self, x, y):
        width, height = self.screen
        self._send(self.pointer, 1, struct.pack("<IIIII", self._now(), x, y, width, height))
        self._send(self.pointer, 4)  # frame
        self._roundtrip()

    def click(self, x, y, button="left"):
        self.move(x, y)
        for state in (1, 0):
            self._send(self.pointer, 2, struct.pack("<III", self._now(), BUTTONS[button], state))
            self._send(self.pointer, 4)
            self._roundtrip()
            time.sleep(0.05)

    def close(self):
        self.sock.close()
