"""A scripted OpenAI-compatible chat-completions server on 127.0.0.1.

It speaks real HTTP so that model agents are exercised through the real
`openai` client: its retries, timeouts and error mapping included. Each request
takes the next reply from `script`; when the script is empty, `responder`
(a function of the request body) answers. Every request is recorded with the
time it arrived, so tests can count requests and check waits between them.
"""

from __future__ import annotations

import json
import socket
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional

import pytest

HOLD = '{"orders":[]}'


@dataclass(frozen=True)
class Reply:
    """One scripted answer: a completion, an HTTP error, or a dropped connection."""

    content: str = HOLD
    status: int = 200
    headers: tuple = ()
    delay: float = 0.0
    prompt_tokens: Optional[int] = 10
    completion_tokens: int = 5
    reasoning_tokens: Optional[int] = None
    drop: bool = False  # close the connection without answering (a reset)


def error(status: int, message: str = "scripted failure", headers: tuple = ()) -> Reply:
    return Reply(content=message, status=status, headers=headers)


@dataclass
class Request:
    body: dict
    arrived: float  # time.monotonic() on arrival

    @property
    def messages(self) -> list:
        return self.body["messages"]

    @property
    def response_format(self) -> Optional[str]:
        fmt = self.body.get("response_format")
        return None if fmt is None else fmt["type"]


@dataclass
class ScriptedServer:
    script: deque = field(default_factory=deque)
    responder: Callable[[dict], Reply] = lambda body: Reply()
    # Response format types answered with a 400, as endpoints that lack them do.
    refused_formats: set = field(default_factory=set)
    requests: list = field(default_factory=list)
    port: int = 0
    # GET /models: the ids listed (none by default), or an error Reply instead.
    models: list = field(default_factory=list)
    listing: Optional[Reply] = None

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    def reply_to(self, body: dict) -> Reply:
        fmt = body.get("response_format")
        if fmt is not None and fmt.get("type") in self.refused_formats:
            return error(400, f"response_format type {fmt['type']!r} is not supported")
        if self.script:
            return self.script.popleft()
        return self.responder(body)


def completion_body(reply: Reply, model: str) -> dict:
    usage = None
    if reply.prompt_tokens is not None:
        usage = {
            "prompt_tokens": reply.prompt_tokens,
            "completion_tokens": reply.completion_tokens,
            "total_tokens": reply.prompt_tokens + reply.completion_tokens,
        }
        if reply.reasoning_tokens is not None:
            usage["completion_tokens_details"] = {"reasoning_tokens": reply.reasoning_tokens}
    return {
        "id": "chatcmpl-scripted",
        "object": "chat.completion",
        "created": 0,
        "model": model,
        "choices": [
            {
                "index": 0,
                "message": {"role": "assistant", "content": reply.content},
                "finish_reason": "stop",
            }
        ],
        "usage": usage,
    }


def _handler_for(server: ScriptedServer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive, as real endpoints do
        # Headers and body go out in two writes; with Nagle's algorithm the body
        # would wait for the client's delayed ACK (40 ms) on every answer.
        disable_nagle_algorithm = True

        def do_GET(self):
            reply = server.listing
            if reply is None:
                payload = {"object": "list",
                           "data": [{"id": m, "object": "model"} for m in server.models]}
                self._send(200, payload, ())
            else:
                self._send(reply.status, {"error": {"message": reply.content}}, reply.headers)

        def _send(self, status, payload, headers):
            data = json.dumps(payload).encode()
            try:
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client gave up waiting (a timeout)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = json.loads(self.rfile.read(length))
            server.requests.append(Request(body, time.monotonic()))
            reply = server.reply_to(body)
            if reply.delay:
                time.sleep(reply.delay)
            if reply.drop:
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            if reply.status == 200:
                payload = completion_body(reply, body.get("model", ""))
            else:
                payload = {"error": {"message": reply.content, "type": "scripted", "code": None}}
            self._send(reply.status, payload, reply.headers)

        def log_message(self, format, *args):
            pass

    return Handler


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # the latency bench opens dozens of connections at once

    def handle_error(self, request, client_address):
        pass  # clients that time out or reset are part of the script


def start(server: ScriptedServer):
    """Serves `server` in a daemon thread; returns a function that stops it."""
    httpd = _Server(("127.0.0.1", 0), _handler_for(server))
    server.port = httpd.server_address[1]
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()

    def stop():
        httpd.shutdown()
        httpd.server_close()
        thread.join()

    return stop


@pytest.fixture
def llm_server():
    # Every test that talks to this server does so through the openai client.
    pytest.importorskip("openai")
    server = ScriptedServer()
    stop = start(server)
    yield server
    stop()
