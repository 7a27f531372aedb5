/*
 * Runs a USB controller's interrupts in two stages. The ISR calls the primary handler and, when
 * that returns 1, the DSR posts service_, which wakes a dedicated thread to run the secondary
 * handler under handler_mutex_. AttachInterrupts creates the interrupts, AttachHandlers connects
 * them and DetachHandlers disconnects them, all by walking interrupts_. Teardown removes the
 * interrupts, then stops the thread and waits for it before freeing its stack and synchronisation
 * objects.
 */
#include "engine/COSUsbDevice.h"

#include <new>

#include "engine/DoVovuriStatus.h"

COSUsbDevice::COSUsbDevice(std::int32_t device_number) : device_number_(device_number) {
  interrupts_.Init();
  stack_ = new (std::nothrow) unsigned char[kStackSize];
  // Without a stack no thread or semaphores exist and failed_ stays 1; the destructor checks
  // stack_ for the same reason.
  if (stack_ == nullptr) return;
  cyg_semaphore_init(&service_, 0);
  cyg_semaphore_init(&ended_, 0);
  cyg_mutex_init(&handler_mutex_);
  cyg_thread_create(kThreadPriority, &COSUsbDevice::UsbInterruptThread, reinterpret_cast<cyg_addrword_t>(this),
                    "USB Interrupt Handler", stack_, kStackSize, &thread_handle_, &thread_);
  cyg_thread_resume(thread_handle_);
  failed_ = 0;
}

COSUsbDevice::~COSUsbDevice() {
  RemoveInterrupts();
  if (stack_ == nullptr) return;
  // Stop the thread and wait for its last word before deleting it and freeing what it uses.
  stop_.store(true);
  // The post wakes the thread out of WaitForService so it sees stop_, leaves its loop and posts
  // ended_; the wait is retried until it returns true.
  cyg_semaphore_post(&service_);
  while (!cyg_semaphore_wait(&ended_)) {
  }
  cyg_thread_delete(thread_handle_);
  cyg_mutex_destroy(&handler_mutex_);
  cyg_semaphore_destroy(&ended_);
  cyg_semaphore_destroy(&service_);
  delete[] stack_;
}

void COSUsbDevice::RemoveInterrupts() {
  InterruptRecord record{};
  while (interrupts_.PopFront(&record)) {
    cyg_interrupt_detach(record.handle);
    cyg_interrupt_delete(record.handle);
    delete record.object;
  }
}

void COSUsbDevice::AttachInterrupts(const cyg_vector_t* vectors, std::uint32_t* status) {
  // A null list, or one that starts with 0, attaches nothing and reports success.
  for (const cyg_vector_t* v = vectors; v != nullptr && *v != 0; ++v) {
    cyg_interrupt* object = new (std::nothrow) cyg_interrupt;
    if (object == nullptr) {
      RemoveInterrupts();
      *status = kOsStatusNoMemory;
      return;
    }
    cyg_handle_t handle = 0;
    cyg_interrupt_create(*v, kInterruptPriority, reinterpret_cast<cyg_addrword_t>(this), &COSUsbDevice::UsbInterruptIsr,
                         &COSUsbDevice::UsbInterruptDsr, &handle, object);
    // The interrupt just created is not in the list yet, so it is freed here by hand before
    // RemoveInterrupts undoes the earlier ones.
    if (!interrupts_.PushBack(InterruptRecord{*v, handle, object})) {
      cyg_interrupt_delete(handle);
      delete object;
      RemoveInterrupts();
      *status = kOsStatusNoMemory;
      return;
    }
  }
  *status = kStatusSuccess;
}

void COSUsbDevice::AttachHandlers(COSInterruptHandler* primary, COSInterruptHandler* secondary, std::uint32_t* status) {
  // Handlers are stored before the interrupts are attached, so the first interrupt already finds
  // them.
  primary_.store(primary);
  secondary_.store(secondary);
  CSdkList<InterruptRecord>::Cursor cursor;
  interrupts_.Begin(&cursor);
  InterruptRecord record{};
  while (interrupts_.Next(&cursor, &record)) cyg_interrupt_attach(record.handle);
  *status = kStatusSuccess;
}

void COSUsbDevice::DetachHandlers() {
  // The ISR runs under the kernel lock: clearing the primary handler under it means no ISR is using
  // the old one afterwards.
  cyg_scheduler_lock();
  primary_.store(nullptr);
  secondary_.store(nullptr);
  cyg_scheduler_unlock();
  CSdkList<InterruptRecord>::Cursor cursor;
  interrupts_.Begin(&cursor);
  InterruptRecord record{};
  while (interrupts_.Next(&cursor, &record)) cyg_interrupt_detach(record.handle);
  // Locking and releasing handler_mutex_ waits out any secondary run in progress; the interrupt
  // thread skips this because it would wait on the mutex it may already hold.
  if (stack_ != nullptr && cyg_thread_self() != thread_handle_) {
    // Wait out a secondary handler that is still running.
    while (!cyg_mutex_lock(&handler_mutex_)) {
    }
    cyg_mutex_unlock(&handler_mutex_);
  }
}

std::uint32_t COSUsbDevice::InterruptCount() const {
  std::uint32_t n = 0;
  CSdkList<InterruptRecord>::Cursor cursor;
  interrupts_.Begin(&cursor);
  InterruptRecord record{};
  while (interrupts_.Next(&cursor, &record)) ++n;
  return n;
}

cyg_uint32 COSUsbDevice::UsbInterruptIsr(cyg_vector_t vector, cyg_addrword_t data) {
  COSUsbDevice* self = reinterpret_cast<COSUsbDevice*>(data);
  self->last_vector_.store(vector);
  COSInterruptHandler* primary = self->primary_.load();
  // Only a primary result of 1 asks for the DSR, and so for a secondary run; any other result ends
  // the interrupt in the ISR.
  if (primary != nullptr && primary->Handle() == 1) return CYG_ISR_CALL_DSR;
  return CYG_ISR_HANDLED;
}

void COSUsbDevice::UsbInterruptDsr(cyg_vector_t, cyg_ucount32, cyg_addrword_t data) {
  cyg_semaphore_post(&reinterpret_cast<COSUsbDevice*>(data)->service_);
}

bool COSUsbDevice::WaitForService() {
  // serviced starts true, so a post taken by the non-blocking try counts as service; only the
  // blocking wait can turn it false, and that ends the thread's loop.
  bool serviced = true;
  service_wait_.Wait([this] { return cyg_semaphore_trywait(&service_) != 0; },
                     [&] { serviced = cyg_semaphore_wait(&service_); });
  return serviced;
}

void COSUsbDevice::UsbInterruptThread(cyg_addrword_t data) {
  COSUsbDevice* self = reinterpret_cast<COSUsbDevice*>(data);
  while (self->WaitForService() && !self->stop_.load()) {
    while (!cyg_mutex_lock(&self->handler_mutex_)) {
    }
    COSInterruptHandler* secondary = self->secondary_.load();
    if (secondary != nullptr) secondary->Handle();
    cyg_mutex_unlock(&self->handler_mutex_);
  }
  cyg_semaphore_post(&self->ended_);
}
