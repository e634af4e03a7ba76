"""A plain heapq Dijkstra on the planner's lattice, written independently.

The lattice: spacing h, one node on the start, nodes covering the bounds,
sixteen moves (king and knight). An edge of length l costs
l * (1 + w * (r_a + 4 r_m + r_b) / 6) with r_m the mean risk of the nodes
around the move's middle; nodes and edges above max_risk are barred. The
goal joins the corners of its cell by straight legs costing
l * (1 + w * (r_corner + r_goal) / 2).
"""

import heapq
import math

import numpy as np

MOVES = [(1, 0), (0, 1), (-1, 0), (0, -1), (1, 1), (-1, 1), (-1, -1), (1, -1),
         (2, 1), (1, 2), (-1, 2), (-2, 1), (-2, -1), (-1, -2), (1, -2), (2, -1)]


class ReferenceLattice:
    def __init__(self, field, start, goal, bounds, cell, weight, max_risk=None):
        xmin, ymin, xmax, ymax = bounds
        self.h = h = float(cell)
        self.start = np.asarray(start, dtype=float)
        self.goal = np.asarray(goal, dtype=float)
        kx = math.ceil((xmin - start[0]) / h), math.floor((xmax - start[0]) / h)
        ky = math.ceil((ymin - start[1]) / h), math.floor((ymax - start[1]) / h)
        self.x0 = start[0] + kx[0] * h
        self.y0 = start[1] + ky[0] * h
        self.nx = kx[1] - kx[0] + 1
        self.ny = ky[1] - ky[0] + 1
        xs = self.x0 + np.arange(self.nx) * h
        ys = self.y0 + np.arange(self.ny) * h
        gx, gy = np.meshgrid(xs, ys)
        self.risk = np.asarray(field.eval(np.column_stack([gx.ravel(), gy.ravel()]))).reshape(self.ny, self.nx)
        self.goal_risk = float(np.asarray(field.eval(self.goal[None, :])).ravel()[0])
        self.weight = weight
        self.limit = math.inf if max_risk is None else max_risk

    def point(self, i, j):
        return np.array([self.x0 + i * self.h, self.y0 + j * self.h])

    def middle(self, i, j, di, dj):
        mx, my = i + di / 2, j + dj / 2
        cols = sorted({math.floor(mx), math.ceil(mx)})
        rows = sorted({math.floor(my), math.ceil(my)})
        return float(np.mean([self.risk[r, c] for r in rows for c in cols]))

    def edge_cost(self, i, j, di, dj):
        ra, rb = self.risk[j, i], self.risk[j + dj, i + di]
        rm = self.middle(i, j, di, dj)
        if rb > self.limit or rm > self.limit:
            return math.inf
        return self.h * math.hypot(di, dj) * (1 + self.weight * (ra + 4 * rm + rb) / 6)

    def legs(self):
        """(node, extra cost) for each open corner of the goal's cell."""
        gi = math.floor((self.goal[0] - self.x0) / self.h)
        gj = math.floor((self.goal[1] - self.y0) / self.h)
        out = {}
        for i in (gi, gi + 1):
            for j in (gj, gj + 1):
                if 0 <= i < self.nx and 0 <= j < self.ny and self.risk[j, i] <= self.limit:
                    leg = float(np.hypot(*(self.point(i, j) - self.goal)))
                    out[(i, j)] = leg * (1 + self.weight * 0.5 * (self.risk[j, i] + self.goal_risk))
        return out

    def start_node(self):
        return (round((self.start[0] - self.x0) / self.h), round((self.start[1] - self.y0) / self.h))

    def least_cost(self):
        """The cheapest cost from the start to the goal, or inf."""
        legs = self.legs()
        start = self.start_node()
        dist = {start: 0.0}
        heap = [(0.0, start)]
        done = set()
        best = math.inf
        while heap:
            d, (i, j) = heapq.heappop(heap)
            if (i, j) in done:
                continue
            done.add((i, j))
            if (i, j) in legs:
                best = min(best, d + legs[(i, j)])
            for di, dj in MOVES:
                ni, nj = i + di, j + dj
                if not (0 <= ni < self.nx and 0 <= nj < self.ny) or (ni, nj) in done:
                    continue
                c = self.edge_cost(i, j, di, dj)
                if d + c < dist.get((ni, nj), math.inf):
                    dist[(ni, nj)] = d + c
                    heapq.heappush(heap, (d + c, (ni, nj)))
        return best

    def route_cost(self, coords):
        """The lattice cost of a route start, nodes..., goal; also checks that
        every step is one of the sixteen moves."""
        coords = np.asarray(coords, dtype=float)
        nodes = [self.start_node()]
        for x, y in coords[1:]:
            i, j = (x - self.x0) / self.h, (y - self.y0) / self.h
            if abs(i - round(i)) < 1e-9 and abs(j - round(j)) < 1e-9:
                nodes.append((round(i), round(j)))
        total = 0.0
        for (i, j), (k, m) in zip(nodes, nodes[1:]):
            assert (k - i, m - j) in MOVES, f"step {(k - i, m - j)} is not a lattice move"
            total += self.edge_cost(i, j, k - i, m - j)
        return total + self.legs()[nodes[-1]]
