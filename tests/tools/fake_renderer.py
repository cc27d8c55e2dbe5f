#!/usr/bin/env python3
"""A renderer that answers SSDP searches like a real one and then misbehaves, for the cast test's
bad cases. Run inside a network namespace of its own: fake_renderer.py ADDRESS NAME MODE, where
MODE is not-xml (the description is no XML) or soap-fault (every AVTransport call is refused)."""

import http.server
import socket
import struct
import sys
import threading

address, name, mode = sys.argv[1], sys.argv[2], sys.argv[3]

DESCRIPTION = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
<friendlyName>{name}</friendlyName><modelName>fake</modelName><UDN>uuid:fake-{mode}</UDN>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>
<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/avt.xml</SCPDURL>
<controlURL>/control/avt</controlURL><eventSubURL>/event/avt</eventSubURL></service></serviceList>
</device></root>"""

FAULT = """<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>
<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>
<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>714</errorCode>
<errorDescription>Illegal MIME-type</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if mode == "not-xml":
            self.answer(200, "<html><body>Welcome to the router</body>")
        else:
            self.answer(200, DESCRIPTION)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(500, FAULT)


server = http.server.ThreadingHTTPServer((address, 0), Handler)
port = server.server_address[1]
threading.Thread(target=server.serve_forever, daemon=True).start()

ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ssdp.bind(("", 1900))
ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(address)))
print("ready", file=sys.stderr, flush=True)
while True:
    datagram, sender = ssdp.recvfrom(8192)
    if not datagram.startswith(b"M-SEARCH"):
        continue
    ssdp.sendto((f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\n"
                 f"LOCATION: http://{address}:{port}/description.xml\r\n"
                 f"ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
                 f"USN: uuid:fake-{mode}::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n").encode(), sender)
