"""Client helpers shared by the front end's black-box tests."""


def read_to_end(client):
    """Everything until the daemon closes; a reset after the replies counts
    as the end (the daemon closed with input it never read)."""
    data = b''
    while True:
        try:
            piece = client.sock.recv(65536)
        except ConnectionResetError:
            return data
        if not piece:
            return data
        data += piece


def ping(client):
    """One PING outside a session: its reply, then the end."""
    client.send(b'nPING\n')
    return read_to_end(client)
