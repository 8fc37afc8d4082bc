// Placeholder until the toolkit pieces land.
