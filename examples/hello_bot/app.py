"""Sample bot: greets, sums numbers and reports the interpreter it ran in.

Inputs (all optional): "name" (text), "numbers" (list of numbers).
Results: Result.txt with a greeting, result.json with the sum and details of the run, and
Error.txt listing inputs that were not numbers (only when there were any).
"""
import os
import platform
import sys

import rpa_bot_kit

with rpa_bot_kit.Bot() as bot:
    name = bot.input("name", "world")
    numbers, rejected = [], []
    for value in bot.input("numbers", []):
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            numbers.append(value)
        else:
            rejected.append(value)

    print("hello_bot: greeting %s, %d numbers" % (name, len(numbers)))
    bot.write_result("Hello, %s! The sum is %s.\n" % (name, sum(numbers)))
    bot.write_result_json({
        "greeted": name,
        "sum": sum(numbers),
        "count": len(numbers),
        "python": platform.python_version(),
        "environment": os.environ.get("CONDA_DEFAULT_ENV", os.path.basename(sys.prefix)),
    })
    if rejected:
        bot.write_error("Not numbers, left out: %r\n" % (rejected,))
