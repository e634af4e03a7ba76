"""What the command line's pictures cost beyond the field's own raster.

On the bundled sample field, in one run: the raster computed in pieces with a
live progress bar (as `vesk render` does on a terminal) against one
`to_image` call over the same cells, and drawing and saving the whole PNG
against that raster alone. Prints ratios (median of several runs), never
absolute times, and checks that the pieces give the same values.

    PYTHONPATH=src python bench/picture.py [columns]
"""

import io
import statistics
import sys
import time

import numpy as np
from tqdm import tqdm

from vesk import cli, plot

REPEATS = 5


def median_time(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    columns = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    field = cli.read_field(cli.sample_path())
    center, size = plot.raster_window(field)

    def whole():
        return field.to_image(columns, 50.0, center, size)

    def in_pieces():
        # a bar that draws, as on a terminal, into memory
        with tqdm(file=io.StringIO(), mininterval=0) as bar:
            def update(done, total):
                bar.total = total
                bar.update(done - bar.n)
            return plot.risk_image(field, columns, 50.0, progress=update)

    same = np.array_equal(whole()[0], in_pieces()[0])
    t_whole = median_time(whole)
    t_pieces = median_time(in_pieces)
    t_picture = median_time(lambda: plot.save_picture(field, io.BytesIO(), cli.DEMO_ROUTES,
                                                      format="png", resolution=columns,
                                                      margin=50.0))
    pieces = -(-int(columns * size[1] / size[0]) // max(1, plot.CHUNK_POINTS // columns))
    print(f"sample field, {columns} columns, {pieces} pieces of up to {plot.CHUNK_POINTS} points")
    print(f"  raster in pieces with a progress bar / one to_image call: {t_pieces / t_whole:.3f}"
          f"  (identical values: {same})")
    print(f"  whole PNG picture with hazards and routes / raster alone:  {t_picture / t_whole:.3f}")


if __name__ == "__main__":
    main()
