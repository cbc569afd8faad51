#!/usr/bin/env python3
# OpenOCD alone writing a file into the simulated AT32F425's main flash, the link's own speed:
# its Tcl port drives the flash controller with bus writes (unlock, bank erase, halfword
# programming, lock), then the flash is read back and compared with the file.
# Usage: openocd_flash.py TCL_PORT FILE     (exit code 0: the flash holds the file)
import socket
import sys

FLASH, CTRL, STS, KEY = 0x08000000, 0x40022010, 0x4002200C, 0x40022004


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    data = open(path, 'rb').read()
    if len(data) % 4:
        data += b'\xff' * (4 - len(data) % 4)
    s = socket.create_connection(('127.0.0.1', port), timeout=60)

    def tcl(cmd):
        s.sendall(cmd.encode() + b'\x1a')
        out = b''
        while not out.endswith(b'\x1a'):
            chunk = s.recv(1 << 16)
            if not chunk:
                sys.exit('OpenOCD closed its Tcl port')
            out += chunk
        return out[:-1].decode()

    def wait_ready():
        while int(tcl('read_memory %#x 32 1' % STS), 0) & 1:
            pass

    tcl('halt')
    tcl('mww %#x 0x45670123; mww %#x 0xCDEF89AB' % (KEY, KEY))
    tcl('mww %#x 0x4; mww %#x 0x44' % (CTRL, CTRL))  # bank erase, started
    wait_ready()
    tcl('mww %#x 0x1' % CTRL)  # halfword programming
    half = [data[i] | data[i + 1] << 8 for i in range(0, len(data), 2)]
    for at in range(0, len(half), 4096):
        tcl('write_memory %#x 16 {%s}' % (FLASH + 2 * at, ' '.join('%#x' % h for h in half[at:at + 4096])))
    wait_ready()
    tcl('mww %#x 0x80' % CTRL)  # locked again
    back = b''
    for at in range(0, len(data), 16384):
        n = min(16384, len(data) - at) // 4
        words = tcl('read_memory %#x 32 %d' % (FLASH + at, n)).split()
        back += b''.join(int(w, 0).to_bytes(4, 'little') for w in words)
    if back != data:
        sys.exit('the flash read back differs from the file')


main()
