"""The micro workload on two threads at once (each does half of it)."""

import threading

from . import micro


def run(scale=1.0):
    results = []

    def work():
        results.append(micro.run(scale / 2))

    threads = [threading.Thread(target=work, name=f"bench-{i}") for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(results)
