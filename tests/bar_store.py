"""Generated intraday CSV store shared by the concurrency and scale-out tests."""

import os
import random

TICKERS = ["AAA", "BBB", "CCC", "FUT"]
FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]


def write_store(root, seed=11, days=8, bars=40, tickers=TICKERS):
    """One file per ticker and day (bars from 09:30 on); FUT carries contract
    codes with rolls; a few empty cells and repeated bar times."""
    rng = random.Random(seed)
    for ticker in tickers:
        folder = os.path.join(root, ticker)
        os.makedirs(folder)
        price, contract = rng.uniform(20, 200), 0
        for d in range(days):
            day = f"2024-04-{d + 1:02d}"
            header = "time_key,open,high,low,close,volume,num_trds"
            lines = [header + (",ticker" if ticker == "FUT" else "")]
            for m in range(bars):
                price *= 1 + rng.gauss(0, 0.002)
                close = round(price, 4)
                minute = m if rng.random() > 0.05 else max(m - 1, 0)
                cells = [
                    f"{day} {9 + (30 + minute) // 60:02d}:{(30 + minute) % 60:02d}:00",
                    f"{close - 0.1:.4f}",
                    f"{close + 0.2:.4f}",
                    f"{close - 0.2:.4f}",
                    f"{close:.4f}",
                    str(rng.randint(1, 5000)) if rng.random() > 0.02 else "",
                    str(rng.randint(1, 50)),
                ]
                if ticker == "FUT":
                    if rng.random() < 0.02:
                        contract += 1
                        price *= rng.uniform(0.95, 1.05)
                    cells.append(f"FUTM{contract}")
                lines.append(",".join(cells))
            with open(os.path.join(folder, f"{ticker.lower()}_{day}.csv"), "w") as f:
                f.write("\n".join(lines) + "\n")
    return root
