#!/usr/bin/python3
"""A simulated anisette server of protocol version 3 over HTTPS.

GET /v3/client_info, POST /v3/get_headers (answers "-45061" for a device it has not
provisioned) and the WebSocket /v3/provisioning_session, spoken with python3-websockets'
protocol engine. The session checks what the client relays from the sign-in service: the
simulated sign-in service derives spim, ptm and tk from the device id, and so does this server.

Scripts "silent" (stops answering after the identifier) and "reset_after_close" (answers the
client's close frame, then drops the connection with a TCP reset and no TLS close_notify, as
many servers in the wild do) exercise a client's time limits and its close.

Usage: server.py --cert C --key K --record record.jsonl [--script normal|ping|loop|start_error|timeout|invalid_identifier|no_cpim|end_error|bad_adi|silent|reset_after_close]
                 [--reject-headers N]
Prints "PORT <n>" once it listens on 127.0.0.1.
"""
import argparse
import asyncio
import base64
import json
import socket
import ssl
import struct

from websockets.frames import Opcode
from websockets.http11 import Request
from websockets.datastructures import Headers
from websockets.server import ServerConnection

CLIENT_INFO = {
    "client_info": "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>",
    "user_agent": "akd/1.0 CFNetwork/1404.0.5 Darwin/22.3.0",
}


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


def uuid_of(identifier: bytes) -> str:
    h = identifier.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


class Server:
    def __init__(self, args):
        self.args = args
        self.provisioned = set()
        self.rejected = 0
        self.otp = 0

    def record(self, entry: dict) -> None:
        with open(self.args.record, "a") as out:
            out.write(json.dumps(entry) + "\n")

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers[name.strip().lower()] = value.strip()
            if path == "/v3/provisioning_session":
                await self.session(head, reader, writer)
                return
            length = int(headers.get("content-length", "0"))
            body = await reader.readexactly(length) if length else b""
            self.record({"method": method, "path": path, "headers": headers, "body": body.decode("utf-8", "replace")})
            if method == "GET" and path == "/v3/client_info":
                await self.respond(writer, 200, CLIENT_INFO)
            elif method == "POST" and path == "/v3/get_headers":
                await self.respond(writer, 200, self.headers_reply(json.loads(body)))
            else:
                await self.respond(writer, 404, {"error": "not found"})
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def respond(self, writer, status: int, value) -> None:
        body = json.dumps(value).encode()
        writer.write(
            f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n".encode()
            + body
        )
        await writer.drain()

    def headers_reply(self, request: dict) -> dict:
        identifier = base64.b64decode(request["identifier"])
        device = uuid_of(identifier)
        if self.rejected < self.args.reject_headers:
            self.rejected += 1
            return {"result": "GetHeadersError", "message": "ADI error -45061: device not provisioned"}
        if device not in self.provisioned or request.get("adi_pb") != b64("adi:" + device):
            return {"result": "GetHeadersError", "message": "ADI error -45061: device not provisioned"}
        self.otp += 1
        return {
            "result": "Headers",
            "X-Apple-I-MD-M": b64("machine:" + device),
            "X-Apple-I-MD": b64(f"otp-{self.otp}"),
            "X-Apple-I-MD-RINFO": "17106176",
        }

    async def session(self, head: bytes, reader, writer) -> None:
        connection = ServerConnection()
        connection.receive_data(head)
        request = next(e for e in connection.events_received() if isinstance(e, Request))
        connection.send_response(connection.accept(request))
        inbox = []

        async def flush():
            for chunk in connection.data_to_send():
                if chunk:
                    writer.write(chunk)
            await writer.drain()

        async def send(message: dict):
            self.record({"ws_sent": message})
            connection.send_text(json.dumps(message).encode())
            await flush()

        async def reset():
            # Let the close answer reach the client, then abort: unread data and a zero linger
            # make the kernel send a reset, and abort() skips TLS close_notify.
            writer.transport.pause_reading()
            await asyncio.sleep(1)
            raw = writer.get_extra_info("socket")
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
            self.record({"ws_reset": True})

        async def receive():
            while not inbox:
                data = await reader.read(65536)
                if not data:
                    return None
                connection.receive_data(data)
                for frame in connection.events_received():
                    self.record({"ws_received_opcode": int(frame.opcode)})
                    if frame.opcode == Opcode.TEXT:
                        inbox.append(json.loads(frame.data))
                    elif frame.opcode == Opcode.CLOSE:
                        self.record({"ws_close_payload": frame.data.hex()})
                        await flush()
                        if self.args.script == "reset_after_close":
                            await reset()
                        return None
            message = inbox.pop(0)
            self.record({"ws_received": message})
            return message

        await flush()
        script = self.args.script
        if script == "loop":
            while True:
                await send({"result": "GiveIdentifier"})
                if await receive() is None:
                    return
        if script == "start_error":
            await send({"result": "StartProvisioningError", "message": "x"})
            await receive()
            return
        if script in ("timeout", "invalid_identifier"):
            await send({"result": "Timeout" if script == "timeout" else "InvalidIdentifier"})
            await receive()
            return
        await send({"result": "GiveIdentifier"})
        answer = await receive()
        if answer is None:
            return
        device = uuid_of(base64.b64decode(answer["identifier"]))
        if script == "silent":
            await asyncio.sleep(3600)
            return
        if script == "ping":
            connection.send_ping(b"are you there")
            await flush()
            await receive()
            return
        await send({"result": "GiveStartProvisioningData"})
        answer = await receive()
        if answer is None or answer.get("spim") != b64("spim:" + device):
            await send({"result": "StartProvisioningError", "message": "spim does not match"})
            return
        if script == "no_cpim":
            await send({"result": "GiveEndProvisioningData"})
            await receive()
            return
        await send({"result": "GiveEndProvisioningData", "cpim": b64("cpim:" + device)})
        answer = await receive()
        if answer is None or answer.get("ptm") != b64("ptm:" + device) or answer.get("tk") != b64("tk:" + device):
            await send({"result": "EndProvisioningError", "message": "ptm or tk does not match"})
            return
        if script == "end_error":
            await send({"result": "EndProvisioningError", "message": "y"})
            await receive()
            return
        if script == "bad_adi":
            await send({"result": "ProvisioningSuccess", "adi_pb": "%%%"})
            await receive()
            return
        self.provisioned.add(device)
        await send({"result": "ProvisioningSuccess", "adi_pb": b64("adi:" + device)})
        await receive()  # the client's close frame


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--script", default="normal")
    parser.add_argument("--reject-headers", type=int, default=0)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(args)
    listener = await asyncio.start_server(server.handle, "127.0.0.1", 0, ssl=context)
    print(f"PORT {listener.sockets[0].getsockname()[1]}", flush=True)
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
