# A loopback file server for the updater's tests: serves the folder given as its argument on 127.0.0.1 at a port
# the system picks, prints "port N" once it listens, and answers a path P with a redirect when the file
# "P.redirect" exists (its text is the Location). When "P.stall" exists, P is announced whole but only its first
# half is sent; the answer then stalls until the client gives up (at most 30 s).
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        path = self.translate_path(self.path)
        if os.path.isfile(path + ".redirect"):
            with open(path + ".redirect", encoding="utf-8") as f:
                target = f.read().strip()
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.isfile(path + ".stall") and os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(30)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
