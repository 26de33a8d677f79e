"""AMFI for the simulated phone: the request that reveals Developer Mode in Settings.

Each request is recorded (service "amfi", with "tls": whether the connection spoke TLS) and
answered once. Options of the phone config:
  amfi_reply (dictionary sent as the reply; default {"success": true}),
  amfi_close (bool: the connection is closed without a reply).
"""

import ssl

SERVICE = "com.apple.amfi.lockdown"


def serve(simulator, phone, sock):
    simulator.recorder.write(service="amfi_connection", phone=phone.udid, tls=isinstance(sock, ssl.SSLSocket))
    while True:
        simulator.read_frame(sock, "amfi", phone)
        if phone.config.get("amfi_close"):
            return
        simulator.send_frame(sock, phone.config.get("amfi_reply", {"success": True}))
