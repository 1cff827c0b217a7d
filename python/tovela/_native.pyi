"""tovela's own native entry points: integer addresses, checked by the numpy layer."""
