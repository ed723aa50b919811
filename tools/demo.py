"""A first look at velmora's protocol core.

The second half is a real HTTP/1.1 exchange: curl sends a chunked POST to a
socket on the loopback interface, H1Codec parses the request head,
H1BodyDecoder decodes the body, and the encoded response goes back to curl.
"""

import shutil
import socket
import subprocess

import velmora._velmora as m

print("velmora._velmora", m.__version__)
print()
print("uri_parts('https://user@[::1]:8443/x?y'):", m.uri_parts("https://user@[::1]:8443/x?y"))
print("uri_parts('example.com:80'):           ", m.uri_parts("example.com:80"))
h = m.HeaderMap([("Host", "example.com"), ("Accept", "text/html"), ("accept", "*/*")])
print("HeaderMap:", h)
print("  get_all('ACCEPT'):", h.get_all("ACCEPT"), " len:", len(h))
print("http_date():", m.http_date())
proxies = m.ProxyMatcher.from_parts(all="http://user:s3cret@proxy.internal:3128", no="localhost, 10.0.0.0/8")
for url in ("http://example.com/", "http://10.1.2.3/", "http://localhost:8080/"):
    p = proxies.intercept(url)
    print(f"proxy for {url}: {p!r}" + (f"  Proxy-Authorization: {p.basic_auth()}" if p else ""))


def serve_one(listener):
    conn, _ = listener.accept()
    with conn:
        codec = m.H1Codec()
        head = None
        while head is None:
            data = conn.recv(65536)
            if not data:
                raise SystemExit("client closed before sending a request")
            head = codec.receive_request_head(data)
        print("\nparsed request head:", head)
        for name, value in head.headers.items():
            print(f"  {name}: {value.decode()}")
        body = b""
        if head.body_kind != "empty":
            decoder = m.H1BodyDecoder(head.body_kind, head.content_length or 0)
            codec.take_body_into(decoder)
            while True:
                chunk = decoder.decode()
                if chunk is not None:
                    body += chunk
                    continue
                if decoder.is_complete:
                    break
                more = conn.recv(65536)
                if not more:
                    decoder.mark_eof()
                else:
                    decoder.feed(more)
            trailers, _leftover = decoder.finish()
        print(f"request body ({head.body_kind}): {body!r}")

        reply = b"velmora read %d body bytes of %s %s\n" % (len(body), head.method.encode(), head.target.encode())
        out = m.HeaderMap([("Content-Type", "text/plain; charset=utf-8"), ("Server", "velmora-demo")])
        head_bytes = codec.serialize_response(200, out, keep_alive=False, content_length=len(reply))
        wire = head_bytes + codec.serialize_data(reply) + codec.serialize_end()
        print("\nencoded response:")
        print("  " + wire.decode().replace("\r\n", "\\r\\n\n  "))
        conn.sendall(wire)


curl = shutil.which("curl")
if curl:
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        client = subprocess.Popen(
            [curl, "-sS", "--max-time", "10", "-H", "Transfer-Encoding: chunked", "--data-binary",
             "hello from curl", f"http://127.0.0.1:{port}/demo?lang=en"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        listener.settimeout(10)
        serve_one(listener)
        out, _ = client.communicate(timeout=10)
        print("curl printed:", out.decode().strip())
else:
    print("\n(curl not found: skipping the live exchange)")
