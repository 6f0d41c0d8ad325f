#!/usr/bin/env python3
"""A TCP forwarder that lets at most BYTES_PER_SECOND through towards the server, so that a
test can act while an upload is still on its way:

    slow_proxy.py LISTEN_PORT TARGET_PORT BYTES_PER_SECOND

Prints "ready" once it listens on 127.0.0.1."""
import asyncio
import sys


async def pipe(reader, writer, rate):
    try:
        while True:
            data = await reader.read(16384 if rate == 0 else max(1, min(16384, rate // 20)))
            if not data:
                break
            writer.write(data)
            await writer.drain()
            if rate:
                await asyncio.sleep(len(data) / rate)
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def main():
    listen, target, rate = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, rate),
                             pipe(server_reader, client_writer, 0))

    server = await asyncio.start_server(handle, "127.0.0.1", listen)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
