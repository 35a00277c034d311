"""Call-heavy application code: many small Python functions with small locals."""

TITLE = "call-heavy application code"


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def collatz_next(n):
    if n % 2 == 0:
        return n // 2
    return 3 * n + 1


def collatz_steps(n):
    steps = 0
    while n != 1:
        n = collatz_next(n)
        steps += 1
    return steps


class Vector:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def add(self, other):
        return Vector(self.x + other.x, self.y + other.y)

    def scaled(self, k):
        return Vector(self.x * k, self.y * k)

    def norm2(self):
        return self.x * self.x + self.y * self.y


def walk(count):
    total = Vector(0, 0)
    for i in range(count):
        step = Vector(i % 7, i % 5)
        total = total.add(step.scaled(2))
    return total.norm2()


def label(n, kind):
    name = "%s-%d" % (kind, n)
    return name.upper()


def one_pass():
    # About 17,000 Python calls: recursion, a loop of tiny calls, methods, strings.
    checksum = fib(16)
    for n in range(1, 120):
        checksum += collatz_steps(n)
    checksum += walk(600)
    for n in range(400):
        checksum += len(label(n, "row"))
    return checksum


def setup(tool, scale):
    return max(1, int(round(20 * scale)))


def run(passes):
    for _ in range(passes):
        one_pass()
