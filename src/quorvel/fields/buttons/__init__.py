"""Button cards: buttons that open a modal, submit a form, navigate, trigger a request or copy a value."""
