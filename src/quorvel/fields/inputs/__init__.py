"""Form inputs that stand on the input-field base rather than on card records."""
