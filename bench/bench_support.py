"""Helpers the Python benchmarks share: each measurement in a fresh process, and the
ratio between kelvo and its baseline in words."""
import multiprocessing as mp


def in_fresh_process(target, *args):
    """Runs target(*args, queue) in a new interpreter and returns what it put on the queue."""
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=target, args=(*args, queue))
    proc.start()
    result = queue.get()
    proc.join()
    return result


def ratio_words(kelvo_s, other_s, other):
    if kelvo_s <= other_s:
        return f"kelvo is {other_s / kelvo_s:.1f}× faster than {other}"
    return f"kelvo is {kelvo_s / other_s:.1f}× slower than {other}"
