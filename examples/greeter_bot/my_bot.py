import rpa_bot_kit
import rpa_core

with rpa_bot_kit.Bot() as bot:
    customer = bot.input("customer", "nobody")
    print("working for", customer)
    bot.write_result(rpa_core.greet(customer) + "\n")             # Result.txt
    bot.write_result_json({"customer": customer, "core": rpa_core.VERSION})
