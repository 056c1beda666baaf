"""Where an evaluation's episodes run besides this process: `ray` spreads them
over a Ray cluster (`pip install 'corvane[ray]'`, imported on first use)."""
